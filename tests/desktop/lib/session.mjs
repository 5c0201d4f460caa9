// What the desktop suites share: a throwaway home, the app started beside a desktop the suite
// set up, and the session bus seen as a launcher sees it.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import dbus from 'dbus-next';
import { appBinary, appEnvironment, freePort } from '../../e2e/lib/app.mjs';
import { Page } from '../../e2e/lib/cdp.mjs';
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
/// port the tests read the page through is open.
export const TEST_RUN_LINES = [
  /^Sandboxing disabled by user\.$/,
  /^DevTools listening on ws:\/\/127\.0\.0\.1:\d+\/devtools\/browser\//,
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
