import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Page } from './cdp.mjs';
import { Panel, startBus } from './dbus.mjs';
import { capture, descendants, launch, stop } from './procs.mjs';
import { startXEmbedTray } from './xembed.mjs';
import { DEADLINE_MS, until } from '../../lib/wait.mjs';
import { startXvfb, topWindows, requestClose } from './xserver.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const STANDIN_CLI = join(REPO, 'tests/standin/halvern');
/// The origin the app serves its page from.
export const APP_ORIGIN = 'halvern://app';
/// The program that runs the app's window, found beside the app.
export const WINDOW_PROGRAM = 'halvern-tray-window';

/// The app under test: $HALVERN_TRAY_BIN, else the newest build/*/bin/halvern-tray.
export function appBinary() {
  const given = process.env.HALVERN_TRAY_BIN;
  if (given) {
    if (!existsSync(given)) throw new Error(`HALVERN_TRAY_BIN=${given} does not exist`);
    return resolve(given);
  }
  const builds = join(REPO, 'build');
  const candidates = (existsSync(builds) ? readdirSync(builds) : [])
    .map((dir) => join(builds, dir, 'bin/halvern-tray'))
    .filter((file) => existsSync(file))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  if (candidates.length === 0) {
    throw new Error('no halvern-tray binary: build the app (build/<dir>/bin/halvern-tray) or set HALVERN_TRAY_BIN');
  }
  return candidates[0];
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

/// The environment the app runs in beside a test's own display and session bus, and system bus
/// when it has one: nothing of the caller's session leaks in.
export function appEnvironment({ home, display, busAddress, systemBusAddress, runtime, path = process.env.PATH ?? '/usr/bin:/bin' }) {
  return {
    PATH: path,
    HOME: home,
    LANG: 'C.UTF-8',
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    ...(systemBusAddress ? { DBUS_SYSTEM_BUS_ADDRESS: systemBusAddress } : {}),
    XDG_RUNTIME_DIR: runtime,
    QT_QPA_PLATFORM: 'xcb',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
  };
}

/// One run of the app in a world of its own: a throwaway HOME, an Xvfb display, a private
/// session bus with a panel on it, a recording stand-in for the browser, and remote debugging
/// of the embedded page.
///
/// options.show: undefined leaves HALVERN_TRAY_SHOW_WINDOW unset, a string sets it to that.
/// options.carried: put a copy of the stand-in command line beside a copy of the app, as a
/// build that carries the daemon has it.
/// options.prepare(home): awaited before the app starts, to lay out files in HOME or start a
/// daemon there.
/// options.binary: the app to run; appBinary() when not given.
/// options.env: more environment variables for the app.
/// options.onBus(address): awaited once the session bus runs and before the app starts, to put
/// services of the test's on it.
/// options.tray: false runs the app with no tray at all (no StatusNotifier watcher on the bus),
/// and waits for the app's window in place of its tray item.
/// `tray`: a StatusNotifierItem panel on the bus (true), an XEmbed tray on the display ('xembed'),
/// none (false), or none yet ('later': the test brings its own panel, and startApp returns once
/// the app runs, waiting for neither an item nor a window).
export async function startApp({ show, carried = false, prepare, onBus, binary = appBinary(), tray = true, env: extraEnv = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'halvern-e2e-'));
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  const fakeBin = join(root, 'bin');
  const busDir = join(root, 'bus');
  const systemBusDir = join(root, 'system-bus');
  for (const dir of [home, runtime, fakeBin, busDir, systemBusDir]) mkdirSync(dir, { mode: 0o700 });
  const openedLog = join(root, 'opened.log');
  const cliLog = join(root, 'cli.log');

  // The app hands URLs to the xdg-open it finds on PATH: record instead of opening.
  writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`, { mode: 0o755 });

  if (carried) {
    const appDir = join(root, 'app');
    mkdirSync(appDir);
    // A copy, not a link: the app looks for its carried binary beside its own resolved path.
    // The window program goes where the app looks for it: beside the app.
    for (const name of ['halvern-tray', WINDOW_PROGRAM]) {
      copyFileSync(join(dirname(binary), name), join(appDir, name));
      chmodSync(join(appDir, name), 0o755);
    }
    copyFileSync(STANDIN_CLI, join(appDir, 'halvern'));
    chmodSync(join(appDir, 'halvern'), 0o755);
    binary = join(appDir, 'halvern-tray');
  }
  await prepare?.(home);

  const session = { root, home, openedLog, cliLog, cleanups: [] };
  try {
    const xvfb = await startXvfb();
    session.cleanups.push(() => xvfb.close());
    const bus = await startBus(busDir);
    session.cleanups.push(() => bus.close());
    // A system bus as a real session has one: QtWebEngine 6.11 connects to it at start and says
    // so on standard error when there is none.
    const systemBus = await startBus(systemBusDir, { type: 'system' });
    session.cleanups.push(() => systemBus.close());
    await onBus?.(bus.address);
    const panel = tray === true ? await Panel.connect(bus.address) : null;
    if (panel) session.cleanups.push(() => panel.close());
    const xembed = tray === 'xembed' ? await startXEmbedTray(xvfb.display) : null;
    if (xembed) session.cleanups.push(() => xembed.close());
    const registered = panel
      ? new Promise((done) => panel.once('item', done))
      : tray === 'later'
        ? Promise.resolve(null)
        : xembed
        ? xembed.firstDock()
        : until(async () => (await topWindows(xvfb.display)).find((w) => w.name === 'Halvern' && w.mapped), {
          what: 'the window of an app without a tray',
        });

    const debugPort = await freePort();
    const env = {
      ...appEnvironment({
        home,
        display: xvfb.display,
        busAddress: bus.address,
        systemBusAddress: systemBus.address,
        runtime,
        path: `${fakeBin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      }),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      HALVERN_STANDIN_LOG: cliLog,
    };
    if (show !== undefined) env.HALVERN_TRAY_SHOW_WINDOW = show;
    Object.assign(env, extraEnv);

    session.startedAt = Date.now();
    const child = launch(binary, [], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
    session.cleanups.push(() => stop(child));
    const output = capture(child.stdout);
    const errors = capture(child.stderr);
    const early = child.ended.then((how) => {
      throw new Error(`the app ended before its tray icon appeared (${JSON.stringify(how)}):\n${errors.text}`);
    });
    const timeout = new Promise((_, fail) =>
      setTimeout(() => fail(new Error(`no tray icon registered within ${DEADLINE_MS} ms:\n${errors.text}`)), DEADLINE_MS).unref(),
    );
    const item = await Promise.race([registered, early, timeout]);
    early.catch(() => {});

    const page = new Page(debugPort);
    session.cleanups.push(() => page.close());

    Object.assign(session, {
      display: xvfb.display,
      busAddress: bus.address,
      child,
      ended: child.ended,
      stdout: () => output.text,
      stderr: () => errors.text,
      panel,
      tray: panel && panel.tray(item),
      xembed,
      page,
      windows: () => topWindows(xvfb.display),
      requestClose: (id) => requestClose(xvfb.display, id),
      opened: () => (existsSync(openedLog) ? readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : []),
      cliRuns: () => (existsSync(cliLog) ? readFileSync(cliLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    });
    return Object.assign(session, { close: () => closeApp(session) });
  } catch (error) {
    await closeApp(session);
    throw error;
  }
}

async function closeApp(session) {
  for (const cleanup of session.cleanups.reverse()) {
    try {
      await cleanup();
    } catch {
      // keep tearing down the rest
    }
  }
  session.cleanups = [];
  rmSync(session.root, { recursive: true, force: true });
}

/// The app's one window, once it exists: the largest top-level window named "Halvern" (Qt gives
/// untitled windows such as menu popups the application's name too).
export async function mainWindow(session) {
  return until(
    async () =>
      (await session.windows())
        .filter((w) => w.name === 'Halvern')
        .sort((a, b) => b.width * b.height - a.width * a.height)[0],
    { what: 'the Halvern window' },
  );
}

/// Waits until the app's own page has loaded, and returns its address. The window's first
/// document is about:blank, already "complete" before the first navigation: only a document of
/// the app's origin counts.
export async function pageLoaded(session) {
  return until(
    async () => {
      // bounded, so a page whose renderer has just died is asked again instead of forever
      const state = await session.page.evaluate(
        '[document.readyState, location.protocol + "//" + location.host, location.href]',
        { timeout: 5000 },
      );
      if (!Array.isArray(state)) return null;
      const [ready, origin, href] = state;
      return ready === 'complete' && origin === APP_ORIGIN ? href : null;
    },
    { what: "the app's page to load" },
  );
}

/// The app's window process, while one runs: its pid, else null.
export function windowPid(session) {
  const pid = session.child.pid;
  let children = '';
  try {
    children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8');
  } catch {
    return null;
  }
  for (const child of children.split(/\s+/).filter(Boolean)) {
    try {
      const exe = readlinkSync(`/proc/${child}/exe`);
      if (exe.endsWith(`/${WINDOW_PROGRAM}`)) return Number(child);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

/// Every process of the app: the app and all its descendants.
export function processTree(pid) {
  return [pid, ...descendants(pid)];
}
