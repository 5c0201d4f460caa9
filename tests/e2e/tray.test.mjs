// The tray as a desktop panel sees it: the app starts hidden with no daemon, a daemon comes and
// goes, and the menu's actions reach the browser, the daemon's command line and the exit.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { startStandin } from '../standin/daemon.mjs';
import { appBinary, appEnvironment, mainWindow, pageLoaded, startApp, STANDIN_CLI, windowPid } from './lib/app.mjs';
import { readable, startBus } from './lib/dbus.mjs';
import { capture, launch, stop } from './lib/procs.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { startXEmbedTray } from './lib/xembed.mjs';
import { startXvfb } from './lib/xserver.mjs';

const NOT_RUNNING_MENU = [
  '(disabled) Daemon not running',
  '(disabled) app v0.2.0 · daemon not running',
  '---',
  '(disabled) No harnesses on this machine',
  '---',
  'Open Halvern',
  'Open the account view in your browser',
  '---',
  'Quit',
];

// What the daemon reports once it runs: an old version (so the upgrade item shows), two
// harnesses, and a connection report.
const RUNNING_MODEL = {
  state: {
    enrolled: true,
    machine: { name: 'e2e-box', relay_url: 'https://relay.example.test' },
    link: { connected: true, refused: [] },
    version: '0.4.2',
  },
  harnesses: [
    { name: 'alpha', unread: 3, process: { state: 'running', pid: 4242 }, last_seen_ago: 5 },
    { name: 'beta', unread: 0, process: null },
  ],
  connect: {
    auto: true,
    harnesses: [
      { kind: 'quill', display: 'Quill', state: 'connected', detected: true },
      { kind: 'tern', display: 'Tern', state: 'new', detected: true },
      { kind: 'finch', display: 'Finch', state: 'new', detected: false },
    ],
  },
};

const RUNNING_MENU = [
  '(disabled) e2e-box · linked · relay.example.test',
  '(disabled) app v0.2.0 · daemon v0.4.2',
  'Upgrade the daemon (this app needs v0.4.3 or newer)',
  '---',
  '(disabled) alpha (running) · 3 unread',
  '(disabled) beta',
  '(disabled) 1 of 2 installed harnesses connected · automatic connect on',
  '---',
  'Open Halvern',
  'Open the account view in your browser',
  '---',
  'Quit',
];

// Names that DBusMenu's "_" access-key marks and Qt's "&" mnemonics could change.
const TRICKY_NAMES = ['my_agent__v2', '_lead', 'tail_', 'r&d', 'a&&b', 'x_&_y&&z'];

const menuOf = async (app) => readable(await app.tray.menu());

test('a launch without the daemon, then with it, then without it again', async (t) => {
  const app = await startApp({
    prepare(home) {
      mkdirSync(join(home, '.halvern'));
      writeFileSync(
        join(home, '.halvern/machine.json'),
        JSON.stringify({ relay_url: 'https://relay.example.test', name: 'e2e-box' }),
      );
      // an installed daemon command line, for the menu's upgrade
      mkdirSync(join(home, '.local/bin'), { recursive: true });
      copyFileSync(STANDIN_CLI, join(home, '.local/bin/halvern'));
      chmodSync(join(home, '.local/bin/halvern'), 0o755);
    },
  });
  let standin;
  t.after(async () => {
    await standin?.close();
    await app.close();
  });

  let ahead;
  await t.test('the tray starts with the not-running menu and the tooltip "Halvern"', async () => {
    assert.equal(windowPid(app), null, 'no window process at start');
    assert.deepEqual(await menuOf(app), NOT_RUNNING_MENU);
    // The menu about to show starts the window program ahead of a choice, with nothing shown.
    ahead = await until(() => windowPid(app), { what: 'the window program started ahead' });
    const item = await app.tray.properties();
    assert.equal(item.ToolTip[2], 'Halvern');
    assert.equal(item.Status, 'Active');
  });

  await t.test('the icon goes out by its symbolic name, with pixels for hosts that cannot find it', async () => {
    const item = await app.tray.properties();
    assert.equal(item.IconName, 'halvern-tray-symbolic');
    assert.ok(item.IconPixmap.length > 0, 'the icon is also sent as pixmaps');
    for (const [width, height, argb] of item.IconPixmap) {
      assert.equal(argb.length, width * height * 4);
      const opaque = [];
      for (let i = 0; i < argb.length; i += 4) if (argb[i] === 255) opaque.push(argb.subarray(i + 1, i + 4));
      assert.ok(opaque.length > 0, `${width}x${height} has a glyph`);
      assert.ok(opaque.every((rgb) => rgb.some((c) => c > 64)), `${width}x${height} is not drawn in black`);
    }
  });

  await t.test('the window shows only when asked for, on the page with the default daemon address', async () => {
    assert.deepEqual((await app.windows()).filter((w) => w.mapped), []);
    await app.tray.choose('Open Halvern');
    assert.equal(windowPid(app), ahead, 'the open went to the process started ahead');
    const href = await pageLoaded(app);
    assert.match(href, /\/index\.html\?daemon=http:\/\/127\.0\.0\.1:7777$/);
    assert.equal(new URL(href).searchParams.get('daemon'), 'http://127.0.0.1:7777');
    const shown = await mainWindow(app);
    app.page.close();
    await app.requestClose(shown.id);
    await until(async () => !(await app.windows()).some((w) => w.mapped), { what: 'the window to hide' });
  });

  await t.test('a left click on the icon (Activate) shows the window as "Open Halvern" does, and no menu', async () => {
    await app.tray.activate();
    // Qt names its menu popups "Halvern" too: the first thing mapped must be the window, not a
    // small popup at the cursor.
    const first = await until(async () => (await app.windows()).find((w) => w.mapped), { what: 'a mapped window' });
    assert.ok(first.height >= 400, `mapped ${first.width}x${first.height}: a popup, not the window`);
    const href = await pageLoaded(app);
    assert.match(href, /\/index\.html\?daemon=http:\/\/127\.0\.0\.1:7777$/);
    const shown = await mainWindow(app);
    assert.deepEqual((await app.windows()).filter((w) => w.mapped).map((w) => w.id), [shown.id], 'nothing but the window mapped');
    app.page.close();
    await app.requestClose(shown.id);
    await until(async () => !(await app.windows()).some((w) => w.mapped), { what: 'the window to hide' });
  });

  await t.test('"Open the account view in your browser" opens the relay of machine.json plus "/"', async () => {
    await app.tray.choose('Open the account view in your browser');
    await untilEqual(() => app.opened(), ['https://relay.example.test/']);
  });

  await t.test('the first poll cycles without a daemon leave menu and tooltip as they were', async () => {
    // the poller asks at once and then every 5 s: past 6 s at least two cycles have run
    await sleep(Math.max(0, app.startedAt + 6000 - Date.now()));
    assert.deepEqual(await menuOf(app), NOT_RUNNING_MENU);
    assert.equal(await app.tray.tooltip(), 'Halvern');
  });

  await t.test('a daemon that starts later replaces menu and tooltip', async () => {
    standin = await startStandin({ home: app.home, port: 0, writeAddr: false });
    standin.setModel(RUNNING_MODEL);
    // the daemon announces itself the way the real one does: by writing its address file
    writeFileSync(join(app.home, '.halvern/daemon.addr'), `${standin.url}\n`);
    await untilEqual(() => menuOf(app), RUNNING_MENU);
    assert.equal(await app.tray.tooltip(), 'e2e-box · linked · relay.example.test');
  });

  await t.test('harness names show exactly as named, "_" and "&" included', async () => {
    standin.setModel({ ...RUNNING_MODEL, harnesses: TRICKY_NAMES.map((name) => ({ name, unread: 0, process: null })) });
    const harnessLines = (menu) => menu.slice(4, 4 + TRICKY_NAMES.length);
    await untilEqual(async () => harnessLines(await menuOf(app)), TRICKY_NAMES.map((name) => `(disabled) ${name}`));
    standin.setModel(RUNNING_MODEL);
    await untilEqual(() => menuOf(app), RUNNING_MENU);
  });

  await t.test('"Upgrade the daemon" runs the installed command line and reports on standard error', async () => {
    await app.tray.choose('Upgrade the daemon (this app needs v0.4.3 or newer)');
    await until(() => app.stderr().includes('upgrade: halvern is up to date (v0.4.3)\n'), {
      what: 'the upgrade line on standard error',
    });
    assert.deepEqual(app.cliRuns(), [['upgrade']]);
  });

  await t.test('a daemon that stops brings the not-running menu back', async () => {
    await standin.close();
    standin = null;
    await untilEqual(() => menuOf(app), NOT_RUNNING_MENU);
    assert.equal(await app.tray.tooltip(), 'Daemon not running');
  });

  await t.test('"Quit" ends the app with status 0', async () => {
    await app.tray.choose('Quit');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
  });
});

/// Where a host looks for an icon name: the item's IconThemePath first, then the hicolor theme of
/// every XDG data directory. The first file found, or null.
function findIcon(name, { iconThemePath, home }) {
  const bases = [];
  if (iconThemePath) bases.push(iconThemePath, join(iconThemePath, 'hicolor'));
  const dataDirs = [join(home, '.local/share'), '/usr/local/share', '/usr/share'];
  bases.push(...dataDirs.map((dir) => join(dir, 'icons/hicolor')));
  for (const base of bases) {
    if (!existsSync(base)) continue;
    const candidates = [base];
    for (const size of readdirSync(base)) candidates.push(join(base, size, 'apps'));
    for (const dir of candidates) {
      for (const ext of ['svg', 'png']) {
        const file = join(dir, `${name}.${ext}`);
        if (existsSync(file)) return file;
      }
    }
  }
  return null;
}

test('installed for one user, the icon the item names is where hosts look it up', async (t) => {
  // The build tree of the binary under test (…/bin/halvern-tray) holds its install rules.
  const build = resolve(dirname(appBinary()), '..');
  if (!existsSync(join(build, 'cmake_install.cmake'))) {
    t.skip(`${build} is not a build tree`);
    return;
  }
  const app = await startApp({
    async prepare(home) {
      await promisify(execFile)('cmake', ['--install', build, '--prefix', join(home, '.local')]);
    },
  });
  t.after(() => app.close());

  const item = await app.tray.properties();
  assert.equal(item.IconName, 'halvern-tray-symbolic');
  // Qt 6.4 exports no IconThemePath; a host then searches the XDG data directories.
  const found = findIcon(item.IconName, { iconThemePath: item.IconThemePath, home: app.home });
  assert.equal(found, join(app.home, '.local/share/icons/hicolor/scalable/apps/halvern-tray-symbolic.svg'));
});

test('with only an XEmbed tray, the icon is drawn in the foreground colour the tray announces', async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'halvern-xembed-'));
  const home = join(root, 'home');
  const busDir = join(root, 'bus');
  for (const dir of [home, busDir]) mkdirSync(dir, { mode: 0o700 });
  const cleanups = [() => rmSync(root, { recursive: true, force: true })];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });
  const xvfb = await startXvfb();
  cleanups.push(() => xvfb.close());
  // A session bus without a StatusNotifierWatcher: Qt falls back to the XEmbed tray.
  const bus = await startBus(busDir);
  cleanups.push(() => bus.close());
  const orange = [255, 128, 0];
  const tray = await startXEmbedTray(xvfb.display, { colors: orange });
  cleanups.push(() => tray.close());

  const child = launch(appBinary(), [], {
    env: appEnvironment({ home, display: xvfb.display, busAddress: bus.address, runtime: root }),
    cwd: home,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const errors = capture(child.stderr);
  cleanups.push(() => stop(child));

  const icon = await Promise.race([
    tray.firstDock(),
    child.ended.then((how) => {
      throw new Error(`the app ended (${JSON.stringify(how)}):\n${errors.text}`);
    }),
  ]);
  const near = ([r, g, b], [R, G, B]) => Math.abs(r - R) + Math.abs(g - G) + Math.abs(b - B) <= 6;
  await until(
    async () => {
      const pixels = (await tray.pixels(icon)).flat();
      return pixels.filter((px) => near(px, orange)).length >= 10;
    },
    { what: 'the docked icon drawn in the announced orange' },
  );
});
