// What the desktop suites share: a throwaway home, the app started beside a desktop the suite
// set up, and the session bus seen as a launcher sees it.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import dbus from 'dbus-next';
import { appBinary, appEnvironment, freePort, pageLoaded } from '../../e2e/lib/app.mjs';
import { Page } from '../../e2e/lib/cdp.mjs';
import { startBus } from '../../e2e/lib/dbus.mjs';
import { startXvfb } from '../../e2e/lib/xserver.mjs';
import { until, untilEqual } from '../../lib/wait.mjs';
import { appWindow, keys } from './x11.mjs';
import { capture, launch, stop } from '../../e2e/lib/procs.mjs';

export const APP_ID = 'dev.halvern.Tray';
export const APP_PATH = '/dev/halvern/Tray';

/// A throwaway root with home/, run/ (XDG_RUNTIME_DIR, mode 0700), bus/ and bin/ (a recording
/// xdg-open first on PATH), removed by the test's end together with everything pushed on
/// `cleanups`, last pushed first.
export function scratch(t) {
  const root = mkdtempSync(join(tmpdir(), 'halvern-desktop-'));
  const dirs = Object.fromEntries(['home', 'run', 'bus', 'bin'].map((name) => [name, join(root, name)]));
  for (const dir of Object.values(dirs)) mkdirSync(dir, { mode: 0o700 });
  writeFileSync(join(dirs.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${root}/opened.log'\n`, { mode: 0o755 });
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) {
      try {
        await cleanup();
      } catch {
        // keep tearing down the rest
      }
    }
    rmSync(root, { recursive: true, force: true });
  });
  return { root, ...dirs, cleanups };
}

/// An Xvfb display and a session bus for `world`, and `start(name, command, args, extra)` to run a
/// desktop's own programs on them (with `env`, and the program's own `extra`, added to a bare
/// environment), each ended at the test's end and its output kept as `logs[name]()`.
export async function startX11Session(world, env = {}) {
  const xvfb = await startXvfb();
  world.cleanups.push(() => xvfb.close());
  const bus = await startBus(world.bus);
  world.cleanups.push(() => bus.close());
  const all = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: world.home,
    LANG: 'C.UTF-8',
    DISPLAY: xvfb.display,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    XDG_RUNTIME_DIR: world.run,
    // no accessibility bus here, and GTK's bridge would only warn about it
    NO_AT_BRIDGE: '1',
    ...env,
  };
  const logs = {};
  const start = (name, command, args = [], extra = {}) => {
    const child = launch(command, args, { env: { ...all, ...extra }, cwd: world.home, stdio: ['ignore', 'pipe', 'pipe'] });
    world.cleanups.push(() => stop(child));
    const out = capture(child.stdout);
    const err = capture(child.stderr);
    logs[name] = () => out.text + err.text;
    return child;
  };
  return { display: xvfb.display, busAddress: bus.address, start, logs };
}

/// With the app's menu open on `display`: "Open Halvern" chosen by keyboard (the state and
/// version lines above it are disabled, so it is the first item a Down key reaches), and the
/// window it shows, checked to be mapped at its size with its page loaded and visible.
export async function chooseOpenHalvern(display, app) {
  await keys(display, 'Down', 'Return');
  const shown = await until(async () => {
    const w = await appWindow(display);
    return w?.mapped && w;
  }, { what: 'the window "Halvern" to be mapped' });
  assert.deepEqual([shown.width, shown.height], [1100, 720]);
  await pageLoaded({ page: app.page });
  await untilEqual(() => app.page.evaluate('document.visibilityState'), 'visible');
  return shown;
}

/// Starts halvern-tray in the scratch world with `env` on top of the e2e suites' environment,
/// its page reachable over remote debugging. Its standard error is kept whole.
export async function startTray(world, { display, busAddress, env = {} }) {
  const debugPort = await freePort();
  const all = {
    ...appEnvironment({
      home: world.home,
      display,
      busAddress,
      runtime: world.run,
      path: `${world.bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    }),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    ...env,
  };
  // a variable given as undefined (DISPLAY on Wayland) is left out, not set to "undefined"
  const child = launch(appBinary(), [], {
    cwd: world.home,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: Object.fromEntries(Object.entries(all).filter(([, value]) => value !== undefined)),
  });
  world.cleanups.push(() => stop(child));
  const output = capture(child.stdout);
  const errors = capture(child.stderr);
  const page = new Page(debugPort);
  world.cleanups.push(() => page.close());
  return { child, ended: child.ended, page, stdout: () => output.text, stderr: () => errors.text };
}

/// A plain client of the session bus, as a launcher or a test reads it.
export async function busClient(world, address) {
  const bus = dbus.sessionBus({ busAddress: address });
  world.cleanups.push(() => bus.disconnect());
  const call = async (destination, path, iface, member, signature = '', body = []) =>
    (await bus.call(new dbus.Message({ destination, path, interface: iface, member, signature, body }))).body;
  return {
    call,
    hasOwner: async (name) =>
      (await call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'NameHasOwner', 's', [name]))[0],
    /// org.freedesktop.Application.Activate on the app, as a launcher does.
    activate: () => call(APP_ID, APP_PATH, 'org.freedesktop.Application', 'Activate', 'a{sv}', [{}]),
  };
}

/// What the app writes to standard error in any test run, each saying something real: the
/// sandbox is off (QTWEBENGINE_DISABLE_SANDBOX, which only tests set) and the remote-debugging
/// port the tests read the page through is open (QtWebEngine 6.8 adds that it lets any origin
/// connect to it).
export const TEST_RUN_LINES = [
  /^Sandboxing disabled by user\.$/,
  /^DevTools listening on ws:\/\/127\.0\.0\.1:\d+\/devtools\/browser\//,
  /^Added \{--remote-allow-origins=\*\} to command-line arguments to avoid web socket connection errors during remote debugging\.$/,
  /^Remote debugging server started successfully\. Try pointing a Chromium-based browser to http:\/\/127\.0\.0\.1:\d+$/,
];

/// The app's standard error without the lines a test has reason to allow.
export function unexplainedLines(text, allowed = []) {
  return text
    .split('\n')
    .filter((line) => line.trim() !== '')
    .filter((line) => !allowed.some((pattern) => pattern.test(line)));
}

export { launch, stop, capture };
