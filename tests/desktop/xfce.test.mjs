// The app beside a real panel: Xfce's xfce4-panel with its notification area, under xfwm4 on
// Xvfb. The icon is looked for in the panel's own window, its menu opened with a right click and
// driven with the keyboard as a person would, and the window read from the X server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { requestClose } from '../e2e/lib/xserver.mjs';
import { until } from '../lib/wait.mjs';
import { chooseOpenHalvern, scratch, startTray, TEST_RUN_LINES, unexplainedLines } from './lib/session.mjs';
import { panelPopups, notificationArea, startXfce } from './lib/xfce.mjs';
import { xfcePanel, short } from './lib/versions.mjs';
import { appWindow, clickAt, drawnPixels, keys, property } from './lib/x11.mjs';

/// The sizes of the images in an xprop _NET_WM_ICON listing, e.g. ['32x32', '128x128'].
function iconSizes(listing) {
  return [...listing.matchAll(/Icon \((\d+) x (\d+)\):/g)].map((m) => `${m[1]}x${m[2]}`);
}

test(`xfce4-panel ${short(xfcePanel().version)} under xfwm4`, async (t) => {
  const world = scratch(t);
  const desktop = await startXfce(world);
  const { display } = desktop;
  const emptyArea = await notificationArea(display);
  assert.ok(emptyArea, 'the panel shows its notification area');

  const app = await startTray(world, desktop);
  let area;

  await t.test('the icon is drawn in the notification area', async () => {
    // An empty area is a sliver; the registered item widens it to an icon's width.
    area = await until(
      async () => {
        const now = await notificationArea(display);
        return now && now.width >= 16 && now;
      },
      { what: `the notification area to hold an icon; app stderr:\n${app.stderr()}` },
    );
    const drawn = await until(async () => {
      const pixels = await drawnPixels(display, area);
      return pixels >= 40 && pixels;
    }, { what: 'pixels of the icon' });
    assert.ok(drawn < area.width * area.height, 'the area keeps a background around the icon');
  });

  const openMenu = async () => {
    const before = new Set(await panelPopups(display));
    await clickAt(display, { x: area.x + Math.floor(area.width / 2), y: area.y + Math.floor(area.height / 2) }, 3);
    return until(async () => (await panelPopups(display)).find((id) => !before.has(id)), {
      what: 'a menu window mapped by the right click',
    });
  };

  let shown;
  await t.test('a right click opens the panel\'s menu and "Open Halvern" in it shows the window', async () => {
    await openMenu();
    shown = await chooseOpenHalvern(display, app);
  });

  await t.test('the window carries the app icon in 32, 128 and 256 pixels', async () => {
    const listing = await property(display, shown.id, '_NET_WM_ICON');
    assert.deepEqual(iconSizes(listing).sort(), ['128x128', '256x256', '32x32'], listing.slice(0, 200));
  });

  await t.test('one open and close of the window writes nothing else to standard error', async () => {
    await app.page.close();
    await requestClose(display, shown.id);
    await until(async () => !(await appWindow(display)).mapped, { what: 'the window to be unmapped' });
    assert.deepEqual(unexplainedLines(app.stderr(), TEST_RUN_LINES), []);
  });

  await t.test('"Quit" in the panel\'s menu ends the app with status 0', async () => {
    await openMenu();
    // Up from no selection reaches the last item.
    await keys(display, 'Up', 'Return');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
  });
});
