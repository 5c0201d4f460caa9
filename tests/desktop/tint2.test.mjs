// The app beside a second real tray: tint2's, which speaks only XEmbed. The icon is found docked
// under the panel's own window, its menu (Qt's own widget here, not the panel's rendering) opened
// with a click and driven with the keyboard, and the window read from the X server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from '../lib/wait.mjs';
import { chooseOpenHalvern, scratch, startTray, TEST_RUN_LINES, unexplainedLines } from './lib/session.mjs';
import { dockedIcon, ICON_SIZE, startTint2 } from './lib/tint2.mjs';
import { clickAt, iconPixels, keys, popups } from './lib/x11.mjs';

test('tint2 17 under xfwm4', async (t) => {
  const world = scratch(t);
  const desktop = await startTint2(world);
  const { display } = desktop;
  const app = await startTray(world, desktop);
  const menus = () => popups(display, (w) => w.instance === 'halvern-tray');
  let icon;

  await t.test('the icon docks in the panel\'s tray, sized as the tray asks, and is drawn', async () => {
    icon = await until(() => dockedIcon(display, 'halvern-tray'), {
      what: `the app's icon docked under tint2's panel; app stderr:\n${app.stderr()}`,
    });
    // The XEmbed path is the point here: nothing may have offered StatusNotifier on the bus.
    assert.equal(await desktop.bus.hasOwner('org.kde.StatusNotifierWatcher'), false);
    assert.deepEqual([icon.width, icon.height], [ICON_SIZE, ICON_SIZE]);
    const { drawn, contrast } = await until(async () => {
      const pixels = await iconPixels(display, icon);
      return pixels.drawn >= 30 && pixels;
    }, { what: 'pixels of the icon' });
    assert.ok(drawn < icon.width * icon.height, 'the panel\'s background shows around the icon');
    // tint2 says nothing of its colours, and its panel here is dark while Qt's palette is light:
    // the icon must still stand out from it.
    assert.ok(contrast >= 96, `the icon stands out from the panel (grey levels apart: ${contrast})`);
  });

  const openMenu = async (button) => {
    const before = new Set(await menus());
    await clickAt(display, { x: icon.x + Math.floor(icon.width / 2), y: icon.y + Math.floor(icon.height / 2) }, button);
    return until(async () => (await menus()).find((id) => !before.has(id)), {
      what: `a menu window of the app mapped by a click with button ${button}`,
    });
  };

  // Qt opens the menu on a right click itself; a left click only reports Trigger, on which the
  // app opens it.
  for (const [button, side] of [[1, 'left'], [3, 'right']]) {
    await t.test(`a ${side} click on the icon opens the menu and Escape closes it`, async () => {
      const menu = await openMenu(button);
      await keys(display, 'Escape');
      await until(async () => !(await menus()).includes(menu), { what: 'the menu to close' });
    });
  }

  await t.test('"Open Halvern" in the menu shows the window and its page', async () => {
    await openMenu(1);
    await chooseOpenHalvern(display, app);
  });

  await t.test('"Quit" in the menu ends the app with status 0 and nothing unexplained on standard error', async () => {
    // no debugger on the page while the window goes
    await app.page.close();
    await openMenu(3);
    // Up from no selection reaches the last item.
    await keys(display, 'Up', 'Return');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
    assert.deepEqual(unexplainedLines(app.stderr(), TEST_RUN_LINES), []);
  });
});
