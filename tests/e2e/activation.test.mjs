// Launcher activation, seen from the session bus: the bus starts the app from the packaged
// service file (its Exec pointed at a wrapper that gives the app the test's environment), a
// running app answers org.freedesktop.Application, the login entry's command starts the app
// without a window, and starts from a shell or without a session bus stay as they were.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { accessSync, constants, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { appBinary, appEnvironment, processTree, windowPid, WINDOW_PROGRAM } from './lib/app.mjs';
import { Panel, startBus } from './lib/dbus.mjs';
import { capture, ended, launch, stop } from './lib/procs.mjs';
import { startXvfb, topWindows } from './lib/xserver.mjs';
import { DEADLINE_MS, until } from '../lib/wait.mjs';
import { startStandin } from '../standin/daemon.mjs';
import { installSlowUpgrade, UPGRADE_ITEM } from './lib/upgrade.mjs';

const PACKAGING = resolve(dirname(fileURLToPath(import.meta.url)), '../../packaging');
const APP_ID = 'dev.halvern.Tray';
const APP_PATH = '/dev/halvern/Tray';
const APPLICATION = 'org.freedesktop.Application';

/// A packaging template with its @NAME@ fields filled in.
function fromTemplate(file, values) {
  return readFileSync(join(PACKAGING, file), 'utf8').replace(/@(\w+)@/g, (field, name) => {
    if (!(name in values)) throw new Error(`${file}: no value for ${field}`);
    return values[name];
  });
}

const quoted = (text) => `'${text.replace(/'/g, `'\\''`)}'`;

/// The pid of the window program the app `pid` runs, else null.
const windowChild = (pid) => windowPid({ child: { pid } });

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // already gone
  }
}

/// Ends an app the bus started, by the pid its wrapper wrote down, with everything it started.
async function endActivated(pid) {
  const tree = processTree(pid);
  signal(pid, 'SIGTERM');
  await until(() => ended(pid), { timeout: 5000 }).catch(() => {});
  for (const each of tree) signal(each, 'SIGKILL');
}

/// A desktop session in miniature: an Xvfb display, a panel on a private session bus whose
/// service directory holds the packaged dev.halvern.Tray.service, and a throwaway HOME. With
/// `bus: false` there is no session bus at all: the app is pointed at a socket nobody listens on.
/// With `copied`, the session runs a copy of the app's programs (`binary`), which a test may
/// replace as a package upgrade does.
async function startSession(t, { bus: withBus = true, copied = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'halvern-e2e-'));
  const [home, runtime, busDir, services] = ['home', 'run', 'bus', 'services'].map((name) => join(root, name));
  for (const dir of [home, runtime, busDir, services]) mkdirSync(dir, { mode: 0o700 });
  const startsLog = join(root, 'starts.log');
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    rmSync(root, { recursive: true, force: true });
  });

  const xvfb = await startXvfb();
  cleanups.push(() => xvfb.close());
  const bus = withBus ? await startBus(busDir, { serviceDir: services }) : null;
  if (bus) cleanups.push(() => bus.close());
  const panel = bus ? await Panel.connect(bus.address) : null;
  if (panel) cleanups.push(async () => panel.close());

  let binary = appBinary();
  if (copied) {
    const dir = join(root, 'app');
    mkdirSync(dir);
    for (const name of ['halvern-tray', WINDOW_PROGRAM]) copyFileSync(join(dirname(binary), name), join(dir, name));
    binary = join(dir, 'halvern-tray');
  }
  const env = appEnvironment({
    home,
    display: xvfb.display,
    busAddress: bus ? bus.address : `unix:path=${join(root, 'no-bus')}`,
    runtime,
  });

  // A service file carries no environment: the bus runs a wrapper that notes its pid and becomes
  // the app in the test's environment, and what the bus tells a program it starts.
  const wrapper = join(services, 'halvern-tray-activated');
  const assignments = Object.entries(env).map(([name, value]) => quoted(`${name}=${value}`));
  const fromBus = ['DBUS_STARTER_ADDRESS', 'DBUS_STARTER_BUS_TYPE'].map((name) => `\${${name}+"${name}=$${name}"}`);
  writeFileSync(wrapper, `#!/bin/sh\necho $$ >> ${quoted(startsLog)}\nexec env -i ${[...assignments, ...fromBus].join(' ')} ${quoted(binary)}\n`, { mode: 0o755 });
  writeFileSync(join(services, `${APP_ID}.service`), fromTemplate(`${APP_ID}.service.in`, { HALVERN_APP_ID: APP_ID, HALVERN_TRAY_EXEC: wrapper }));
  const activated = () => (existsSync(startsLog) ? readFileSync(startsLog, 'utf8').split('\n').filter(Boolean).map(Number) : []);
  cleanups.push(async () => {
    for (const pid of activated()) await endActivated(pid);
  });

  const busCall = (member, signature = '', body = []) =>
    panel.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', member, signature, body);

  return {
    bus,
    panel,
    env,
    home,
    binary,
    /// Pids of the apps the bus started, in order.
    activated,
    /// Starts the app as a shell does, in a process group of its own; `more` adds to its
    /// environment.
    fromShell(more = {}) {
      const child = launch(binary, [], { env: { ...env, ...more }, cwd: home, stdio: ['ignore', 'ignore', 'pipe'] });
      child.errors = capture(child.stderr);
      cleanups.push(() => stop(child));
      return child;
    },
    application: (member, signature, body) => panel.call(APP_ID, APP_PATH, APPLICATION, member, signature, body),
    /// The pid of the process that owns the app's bus name, or null while nobody does.
    async owner() {
      const [owned] = await busCall('NameHasOwner', 's', [APP_ID]);
      return owned ? (await busCall('GetConnectionUnixProcessID', 's', [APP_ID]))[0] : null;
    },
    /// Whether a Halvern window of the machine page's size is on screen.
    async windowShown() {
      return (await topWindows(xvfb.display)).some((w) => w.name === 'Halvern' && w.mapped && w.width >= 300);
    },
    /// Resolves once the panel holds `count` tray items.
    trayItems: (count) => until(() => panel.items.length >= count, { what: `${count} tray item(s)` }),
  };
}

test('Activate on a running app opens its window in that app, and starts no second one', async (t) => {
  const session = await startSession(t);
  const app = session.fromShell();
  await session.trayItems(1);
  await until(async () => (await session.owner()) === app.pid, { what: `${APP_ID} owned by the app started from the shell` });
  assert.equal(windowChild(app.pid), null, 'no window before the activation');

  await session.application('Activate', 'a{sv}', [{}]);
  const window = await until(() => windowChild(app.pid), { what: "the window program, started by the running app" });
  await until(() => session.windowShown(), { what: 'the window on screen' });
  assert.deepEqual(session.activated(), [], 'the bus started no app');
  assert.equal(session.panel.items.length, 1);

  // A second activation shows the same window process; still nothing new starts.
  await session.application('Activate', 'a{sv}', [{}]);
  assert.equal(windowChild(app.pid), window);
  assert.deepEqual(session.activated(), []);
  assert.equal(app.exitCode, null, app.errors.text);

  await t.test('Open and ActivateAction are refused with NotSupported', async () => {
    for (const [member, signature, body] of [
      ['Open', 'asa{sv}', [['file:///etc/hostname', 'https://halvern.dev/'], {}]],
      ['ActivateAction', 'sava{sv}', ['quit', [], {}]],
    ]) {
      await assert.rejects(session.application(member, signature, body), (error) => {
        assert.equal(error.type, 'org.freedesktop.DBus.Error.NotSupported', `${member}: ${error.type} ${error.text}`);
        assert.match(error.text, /\S/, `${member} says why`);
        return true;
      });
    }
    assert.equal(app.exitCode, null, app.errors.text);
    assert.equal(await session.owner(), app.pid);
  });
});

test('with no app running, the bus starts one for Activate and it shows its window', async (t) => {
  const session = await startSession(t);
  await session.application('Activate', 'a{sv}', [{}]);
  const [pid] = await until(() => session.activated().length > 0 && session.activated(), { what: 'an app started by the bus' });
  assert.equal(await session.owner(), pid);
  await session.trayItems(1);
  await until(() => windowChild(pid), { what: "the activated app's window program" });
  await until(() => session.windowShown(), { what: 'the window on screen' });
  assert.deepEqual(session.activated(), [pid]);
});

test("the login entry's command starts the app only when none runs, and opens no window", async (t) => {
  const session = await startSession(t);
  const entry = fromTemplate(`${APP_ID}-autostart.desktop.in`, { HALVERN_APP_ID: APP_ID });
  const [program, ...args] = entry.match(/^Exec=(.*)$/m)[1].split(' ');
  const login = async () => {
    const child = launch(program, args, { env: session.env, stdio: ['ignore', 'ignore', 'pipe'] });
    const errors = capture(child.stderr);
    assert.deepEqual(await child.ended, { code: 0, signal: null }, errors.text);
  };

  await login();
  const pid = await until(() => session.owner(), { what: `${APP_ID} owned by an app the bus started` });
  assert.deepEqual(session.activated(), [pid]);
  await session.trayItems(1);
  // Once the name is owned the app has finished starting: a window it meant to open at start
  // would have its process by now.
  assert.equal(windowChild(pid), null, 'no window at login');

  await login();
  // The bus answers a start of an owned name without starting anything.
  const [reply] = await session.panel.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'StartServiceByName', 'su', [APP_ID, 0]);
  assert.equal(reply, 2, 'DBUS_START_REPLY_ALREADY_RUNNING');
  assert.deepEqual(session.activated(), [pid]);
  assert.equal(session.panel.items.length, 1);
  assert.equal(windowChild(pid), null);
});

test('a second start from a shell runs beside the first, which keeps the name', async (t) => {
  const session = await startSession(t);
  const first = session.fromShell();
  await until(async () => (await session.owner()) === first.pid, { what: 'the first app owning the name' });
  const second = session.fromShell();
  await session.trayItems(2);
  assert.equal(await session.owner(), first.pid);
  assert.equal(first.exitCode, null, first.errors.text);
  assert.equal(second.exitCode, null, second.errors.text);

  // Activation goes to the owner only.
  await session.application('Activate', 'a{sv}', [{}]);
  await until(() => windowChild(first.pid), { what: "the first app's window program" });
  assert.equal(windowChild(second.pid), null);
  assert.equal(second.exitCode, null, second.errors.text);
  assert.deepEqual(session.activated(), []);
});

test('a copy the bus started that finds the name taken ends at once with 0, and leaves the owner alone', async (t) => {
  const session = await startSession(t);
  const first = session.fromShell();
  await session.trayItems(1);
  await until(async () => (await session.owner()) === first.pid, { what: 'the first app owning the name' });
  // What the bus sets for a program it starts (a start from a shell sets neither).
  const copy = session.fromShell({ DBUS_STARTER_BUS_TYPE: 'session', DBUS_STARTER_ADDRESS: session.bus.address });
  const how = await Promise.race([copy.ended, sleep(DEADLINE_MS).then(() => 'still running')]);
  assert.deepEqual(how, { code: 0, signal: null }, copy.errors.text);
  assert.match(copy.errors.text, /another app owns dev\.halvern\.Tray/);
  assert.equal(session.panel.items.length, 1, 'no second icon');
  assert.equal(await session.owner(), first.pid);
  assert.equal(first.exitCode, null, first.errors.text);
});

test('Activate while the app restarts for its new build: one app runs on, with the name and the window', async (t) => {
  const variants = resolve(dirname(appBinary()), '../test-variants');
  assert.ok(existsSync(variants), `no test builds in ${variants}`);
  const session = await startSession(t, { copied: true });
  const app = session.fromShell();
  await session.trayItems(1);
  await until(async () => (await session.owner()) === app.pid, { what: 'the app owning the name' });
  // A package upgrade renames the new build over the running one.
  for (const program of ['halvern-tray', WINDOW_PROGRAM]) {
    const staged = join(dirname(session.binary), `.${program}.new`);
    copyFileSync(join(variants, 'other-protocol', program), staged);
    renameSync(staged, join(dirname(session.binary), program));
  }

  // Launchers keep asking: the first ask finds the new build, and the app hands itself over to
  // it; some asks come while no one owns the name, and the bus starts an app for them.
  let asking = true;
  const asks = [];
  const asker = (async () => {
    while (asking) {
      asks.push(session.application('Activate', 'a{sv}', [{}]).then(() => 'answered', (error) => error.type));
      await sleep(20);
    }
  })();
  try {
    await session.trayItems(2);
    await sleep(1000);
  } finally {
    asking = false;
    await asker;
  }
  const answers = await Promise.all(asks);
  assert.ok(session.activated().length > 0, 'no ask came while the name was free');

  // The restarted app and an app the bus started race for the name. Mostly the restarted app
  // wins and the other ends; else the restarted one hands the other its open and ends.
  const apps = () => [app.pid, ...session.activated()].filter((pid) => !ended(pid));
  const running = await until(() => apps().length === 1 && apps(), { what: 'one app left running', timeout: 10000 });
  t.diagnostic(`${asks.length} asks, ${session.activated().length} app(s) started by the bus; the ${running[0] === app.pid ? 'restarted app' : 'app the bus started'} runs on`);
  assert.equal(await session.owner(), running[0]);
  await until(() => windowChild(running[0]), { what: 'the window program of the app left' });
  await until(() => session.windowShown(), { what: 'the window on screen' });
  assert.deepEqual(answers.filter((a) => a !== 'answered'), [], 'every Activate was answered');
});

test('a quit that waits for an upgrade lets go of the name: the launcher starts a new app', async (t) => {
  const session = await startSession(t);
  const upgrade = installSlowUpgrade(session.home);
  const standin = await startStandin({ home: session.home, scenario: 'old' });
  t.after(async () => {
    upgrade.release();
    await standin.close();
  });
  const first = session.fromShell();
  await session.trayItems(1);
  await until(async () => (await session.owner()) === first.pid, { what: 'the first app owning the name' });
  const tray = session.panel.tray(session.panel.items[0]);
  await until(async () => (await tray.menu()).some((e) => e.text === UPGRADE_ITEM), { what: 'the upgrade item' });
  await tray.choose(UPGRADE_ITEM);
  await until(upgrade.started, { what: 'the upgrade to start' });

  await tray.choose('Quit');
  await until(async () => (await session.owner()) === null, { what: 'the quitting app to let go of the name' });
  assert.equal(first.exitCode, null, 'the first app still waits for its upgrade');
  await session.application('Activate', 'a{sv}', [{}]);
  const [second] = await until(() => session.activated().length > 0 && session.activated(), { what: 'a new app started by the bus' });
  await until(() => windowChild(second), { what: "the new app's window program" });
  await until(() => session.windowShown(), { what: 'the window on screen' });

  upgrade.release();
  assert.deepEqual(await first.ended, { code: 0, signal: null }, first.errors.text);
  assert.ok(upgrade.done(), 'the first app let its upgrade finish');
});

test('without a session bus the app starts as before: no tray to show, so its window', async (t) => {
  const session = await startSession(t, { bus: false });
  const app = session.fromShell();
  await until(() => windowChild(app.pid), { what: 'the window program of an app without a bus' });
  await until(() => session.windowShown(), { what: 'the window on screen' });
  assert.equal(app.exitCode, null, app.errors.text);
  assert.match(app.errors.text, /no system tray is available; showing the window instead/);
});

test('an install places the service file and the login entry by its prefix', async (t) => {
  // The build tree of the binary under test (<build>/bin/halvern-tray) holds its install rules.
  const build = resolve(dirname(appBinary()), '..');
  if (!existsSync(join(build, 'cmake_install.cmake'))) {
    t.skip(`${build} is not a build tree`);
    return;
  }
  const root = mkdtempSync(join(tmpdir(), 'halvern-install-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const home = join(root, 'home');
  const entry = `${APP_ID}-autostart.desktop`;
  const cases = [
    { what: 'per user', prefix: join(home, '.local'), env: {}, autostart: join(home, '.config/autostart') },
    { what: 'per user, XDG_CONFIG_HOME set', prefix: join(home, '.local'), env: { XDG_CONFIG_HOME: join(root, 'config') }, autostart: join(root, 'config/autostart') },
    { what: 'the distribution, staged', prefix: '/usr', env: { DESTDIR: join(root, 'stage') }, autostart: join(root, 'stage/etc/xdg/autostart') },
    { what: 'elsewhere', prefix: join(root, 'opt'), env: {}, autostart: join(root, 'opt/etc/xdg/autostart') },
  ];
  for (const { what, prefix, env, autostart } of cases) {
    rmSync(home, { recursive: true, force: true });
    mkdirSync(home);
    const stage = env.DESTDIR ?? '';
    await promisify(execFile)('cmake', ['--install', build, '--prefix', prefix], {
      env: { PATH: process.env.PATH, HOME: home, ...env },
    });
    const service = readFileSync(join(stage + prefix, `share/dbus-1/services/${APP_ID}.service`), 'utf8');
    assert.ok(service.split('\n').includes(`Name=${APP_ID}`), `${what}: ${service}`);
    const exec = service.match(/^Exec=(.*)$/m)[1];
    assert.equal(exec, join(prefix, 'bin/halvern-tray'), what);
    accessSync(realpathSync(stage + exec), constants.X_OK);
    assert.ok(existsSync(join(autostart, entry)), `${what}: ${entry} in ${autostart}`);
  }
});
