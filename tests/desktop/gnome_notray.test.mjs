// The app in GNOME Shell (43 or 48) on Wayland as upstream ships it: no extension shows StatusNotifier
// items, so nothing on the bus watches for them and the app has no tray. Its window is then the
// app: shown at start, and closing it ends the app.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageLoaded } from '../e2e/lib/app.mjs';
import { descendants, ended } from '../e2e/lib/procs.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { scratch, startTray, TEST_RUN_LINES, unexplainedLines } from './lib/session.mjs';
import { MACHINE_WINDOW, startGnome, WATCHER, SHELL } from './lib/gnome.mjs';
import { short } from './lib/versions.mjs';

test(`GNOME Shell ${short(SHELL.version)} on Wayland without a tray`, async (t) => {
  const world = scratch(t);
  const shell = await startGnome(world, { session: 'wayland', tray: false });
  assert.equal(await shell.bus.hasOwner(WATCHER), false, 'no StatusNotifierWatcher on the bus');
  const app = await startTray(world, { display: undefined, busAddress: shell.busAddress, env: shell.appEnv });

  await t.test('the window shows at start, and the app says why', async () => {
    await untilEqual(() => shell.windows(), [MACHINE_WINDOW]);
    await pageLoaded({ page: app.page });
    assert.match(app.stderr(), /^halvern-tray: no system tray is available/m);
    // nothing else: no warning of Qt's X11 tray, which Wayland cannot have
    assert.deepEqual(unexplainedLines(app.stderr(), [...TEST_RUN_LINES, /^halvern-tray: no system tray is available/]), []);
  });

  await t.test('closing it ends the app with status 0, leaving nothing of it running', async () => {
    const processes = [app.child.pid, ...descendants(app.child.pid)];
    assert.ok(processes.length >= 3, 'the app, its window program and the engine\'s helpers');
    await app.page.close();
    // as the title bar's close button asks it to close
    await shell.closeWindows(MACHINE_WINDOW.title);
    assert.deepEqual(await app.ended, { code: 0, signal: null });
    await until(() => processes.every(ended), { what: `every process of the app to end: ${processes.filter((p) => !ended(p))}` });
  });
});
