// The app in GNOME Shell (43 or 48) on Wayland whose AppIndicator extension comes after the app,
// as at a login where the app starts from autostart before the shell has loaded its extensions:
// the item still registers and is drawn, no window shows for a panel that was only slow, and the
// item comes back when the extension is disabled and enabled again (as at a screen lock).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { until } from '../lib/wait.mjs';
import { scratch, startTray } from './lib/session.mjs';
import { APPINDICATOR, MACHINE_WINDOW, startGnome, trayItem, WATCHER, SHELL } from './lib/gnome.mjs';
import { short } from './lib/versions.mjs';

// Past the app's wait for a tray at start (ten seconds), with room for a loaded machine.
const PAST_THE_WAIT_MS = 15_000;

const registeredItems = async (shell) => {
  const [value] = await shell.bus.call(WATCHER, '/StatusNotifierWatcher', 'org.freedesktop.DBus.Properties', 'Get', 'ss', [
    WATCHER,
    'RegisteredStatusNotifierItems',
  ]);
  return value.value;
};
const extension = (shell, how) => shell.eval(`(Main.extensionManager.${how}Extension(${JSON.stringify(APPINDICATOR)}), true)`);
const machineWindows = async (shell) => (await shell.windows()).filter((w) => w.title === MACHINE_WINDOW.title);

test(`GNOME Shell ${short(SHELL.version)} on Wayland with the AppIndicator extension enabled 3 s after the app`, async (t) => {
  const world = scratch(t);
  const shell = await startGnome(world, { session: 'wayland', tray: false });
  assert.equal(await shell.bus.hasOwner(WATCHER), false, 'no StatusNotifierWatcher on the bus yet');
  const startedAt = Date.now();
  const app = await startTray(world, { display: undefined, busAddress: shell.busAddress, env: shell.appEnv });
  await sleep(3000);
  await extension(shell, 'enable');

  await t.test('the item registers and its icon is drawn in the top bar', async () => {
    await until(async () => (await registeredItems(shell)).length === 1, { what: `the app's item on the watcher; app stderr:\n${app.stderr()}` });
    const item = await until(() => trayItem(shell), { what: 'the item in Main.panel.statusArea' });
    assert.match(item.key, /^appindicator-/);
    await until(async () => (await shell.areaPixels(await trayItem(shell))).drawn >= 30, { what: 'pixels of the icon' });
  });

  await t.test('no window shows once the wait for a tray has passed', async () => {
    await sleep(Math.max(0, startedAt + PAST_THE_WAIT_MS - Date.now()));
    assert.deepEqual(await machineWindows(shell), []);
    assert.doesNotMatch(app.stderr(), /no system tray is available/);
  });

  await t.test('the extension disabled and enabled again: the item comes back', async () => {
    await extension(shell, 'disable');
    await until(async () => !(await shell.bus.hasOwner(WATCHER)) && !(await trayItem(shell)), { what: 'the extension to go' });
    await extension(shell, 'enable');
    await until(async () => (await registeredItems(shell)).length === 1, { what: 'the item on the watcher again' });
    await until(() => trayItem(shell), { what: 'the item in the top bar again' });
    assert.deepEqual(await machineWindows(shell), []);
  });
});
