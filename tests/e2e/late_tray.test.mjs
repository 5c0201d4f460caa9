// A panel that comes after the app, as at login where the app starts from autostart beside a
// shell whose panel (or tray extension) is still on its way: the icon comes whenever a panel
// does, and comes back with it; a panel that is only slow brings no window; and a window shown
// for want of a tray stays until closed, which then only hides it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { mainWindow, startApp } from './lib/app.mjs';
import { Panel } from './lib/dbus.mjs';
import { until } from '../lib/wait.mjs';

// Past the app's wait for a tray at start (ten seconds), with room for a loaded machine.
const PAST_THE_WAIT_MS = 15_000;
const NO_TRAY_LINE = /no system tray is available; showing the window instead/;

const halvernWindows = async (app) => (await app.windows()).filter((w) => w.name === 'Halvern' && w.mapped);

async function connectPanel(app, t) {
  const panel = await Panel.connect(app.busAddress);
  t.after(() => panel.close());
  const item = await until(() => panel.items[0], { what: 'the app to register its item with the panel' });
  return { panel, tray: panel.tray(item) };
}

test('a panel 3 s after the app: the item registers, no window shows, and it comes back with the panel', async (t) => {
  const app = await startApp({ tray: 'later' });
  t.after(() => app.close());
  await sleep(3000);

  const first = await connectPanel(app, t);
  assert.ok((await first.tray.menu()).some((e) => e.text === 'Open Halvern'));
  assert.equal((await first.tray.properties()).IconName, 'halvern-tray-symbolic');

  // a slow panel is no missing one: nothing shows once the wait has passed
  await sleep(Math.max(0, app.startedAt + PAST_THE_WAIT_MS - Date.now()));
  assert.deepEqual(await halvernWindows(app), []);
  assert.doesNotMatch(app.stderr(), NO_TRAY_LINE);

  // the panel goes (a restart, the extension disabled) and a new one comes
  first.panel.close();
  const second = await connectPanel(app, t);
  assert.ok((await second.tray.menu()).some((e) => e.text === 'Open Halvern'));
  assert.deepEqual(await halvernWindows(app), []);
});

test('a watcher whose host comes later (Plasma\'s kded before plasmashell): the item comes with the host', async (t) => {
  const app = await startApp({ tray: 'later' });
  t.after(() => app.close());
  const panel = await Panel.connect(app.busAddress, { hostRegistered: false });
  t.after(() => panel.close());
  await sleep(3000);
  assert.deepEqual(panel.items, [], 'no item for a watcher without a host');
  panel.registerHost();
  const item = await until(() => panel.items[0], { what: 'the app to register its item once the host came' });
  assert.ok((await panel.tray(item).menu()).some((e) => e.text === 'Open Halvern'));
});

test('a panel that comes after the no-tray window: the window stays, the icon comes, and a close only hides', async (t) => {
  const app = await startApp({ tray: false });
  t.after(() => app.close());
  const shown = await until(async () => (await halvernWindows(app))[0], { what: 'the no-tray window' });
  assert.match(app.stderr(), NO_TRAY_LINE);

  const { tray } = await connectPanel(app, t);
  assert.equal((await mainWindow(app)).mapped, true);

  // the icon is there to bring the window back now
  await app.requestClose(shown.id);
  await until(async () => (await halvernWindows(app)).length === 0, { what: 'the window to hide' });
  await tray.choose('Open Halvern');
  await until(async () => (await halvernWindows(app)).length === 1, { what: 'the window again' });
  assert.equal(await Promise.race([app.ended.then(() => 'ended'), sleep(0).then(() => 'running')]), 'running');
});
