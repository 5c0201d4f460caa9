// The app in GNOME Shell (43 or 48; 50 has no X11 session) on X11 (the shell as the window manager of an Xvfb display, the app
// on xcb), with the AppIndicator extension so that the app runs on in the tray. On X11 the shell
// knows which launcher entry a window belongs to only from its WM_CLASS, which the entry must
// name: else the window shows in the dash and the switcher as an app of its own, apart from
// the entry it was launched from.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageLoaded, windowPid } from '../e2e/lib/app.mjs';
import { until } from '../lib/wait.mjs';
import { scratch, startTray } from './lib/session.mjs';
import { DESKTOP_ID, startGnome, trayItem, SHELL } from './lib/gnome.mjs';
import { short } from './lib/versions.mjs';

const NO_X11 = !SHELL.x11 && `GNOME Shell ${short(SHELL.version)} runs on Wayland only`;

test(`GNOME Shell ${short(SHELL.version)} on X11`, { skip: NO_X11 }, async (t) => {
  const world = scratch(t);
  const shell = await startGnome(world, { session: 'x11' });
  const app = await startTray(world, { display: shell.display, busAddress: shell.busAddress, env: shell.appEnv });
  await until(() => trayItem(shell), { what: `the app's item in the top bar; app stderr:\n${app.stderr()}` });
  const entryApp = (member) => shell.eval(`imports.gi.Shell.AppSystem.get_default().lookup_app(${JSON.stringify(DESKTOP_ID)}).${member}`);

  await t.test('the launcher entry opens the running app\'s window, which the shell counts as that entry\'s', async () => {
    // as the dash or the app grid launch it: the entry is DBusActivatable, so the running app
    // is asked over the bus and no second one starts
    await entryApp('activate()');
    const [window] = await until(async () => {
      const shown = await shell.windows({ pids: true });
      return shown.length > 0 && shown;
    }, { what: `a window after the launch; app stderr:\n${app.stderr()}` });
    assert.equal(window.pid, windowPid(app), 'the window is the running app\'s');
    assert.deepEqual(
      { title: window.title, app: window.app, type: window.type },
      { title: 'Halvern', app: DESKTOP_ID, type: 'NORMAL' },
      `the shell's window tracker maps WM_CLASS ${window.wmClass} to the entry`,
    );
    assert.deepEqual(await entryApp('get_n_windows()'), 1);
    await pageLoaded({ page: app.page });
  });
});
