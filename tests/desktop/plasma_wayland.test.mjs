// The app beside KDE Plasma on Wayland: kwin_wayland in a window on Xvfb, plasmashell and the
// app its Wayland clients (no DISPLAY), the StatusNotifier watcher in kded. No window of theirs
// is an X window: the icon and the task bar's entries are found through the accessibility tree,
// Plasma's menu is seen on the screen, the window through the task bar and its page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageLoaded } from '../e2e/lib/app.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { scratch, startTray, TEST_RUN_LINES, unexplainedLines } from './lib/session.mjs';
import { clickIcon, iconDrawn, openMenuSeen, PLASMA, startPlasma, taskBarEntries } from './lib/plasma.mjs';
import { short } from './lib/versions.mjs';
import { keys } from './lib/x11.mjs';

test(`Plasma ${short(PLASMA.version)} on Wayland under kwin_wayland`, async (t) => {
  const world = scratch(t);
  const desktop = await startPlasma(world, { wayland: true });
  const { display } = desktop;
  const app = await startTray(world, desktop.client);

  // The task bar lists a window titled "Halvern", and the page is what shows in it: Qt's own menu,
  // popped up without a parent, would be a top-level "Halvern" in the task bar too.
  const windowShown = async () => {
    await untilEqual(() => taskBarEntries(desktop, 'Halvern'), 1, { what: 'the window "Halvern" in the task bar' });
    await pageLoaded({ page: app.page }).catch((error) => {
      error.message = `no page in the window "Halvern": ${error.message}`;
      throw error;
    });
    await untilEqual(() => app.page.evaluate('document.visibilityState'), 'visible');
  };

  await t.test('the icon is drawn in the system tray at the bottom right', () => iconDrawn(desktop, app));

  await t.test('a left click shows the window, and its Close key closes it', async () => {
    await clickIcon(desktop, 1);
    await windowShown();
    // no debugger on the page while the window hides
    await app.page.close();
    await keys(display, 'ctrl+w');
    await untilEqual(() => taskBarEntries(desktop, 'Halvern'), 0, { what: 'the window gone from the task bar' });
  });

  await t.test('a right click opens Plasma\'s menu and "Open Halvern" in it shows the window', async () => {
    await openMenuSeen(desktop);
    // what changed on the screen is not the window itself
    assert.equal(await taskBarEntries(desktop, 'Halvern'), 0);
    // The state and version lines above it are disabled: Down reaches "Open Halvern" first.
    await keys(display, 'Down', 'Return');
    await windowShown();
  });

  await t.test('"Quit" in Plasma\'s menu ends the app with status 0 and nothing unexplained on standard error', async () => {
    await app.page.close();
    await openMenuSeen(desktop);
    // Up from no selection reaches the last item.
    await keys(display, 'Up', 'Return');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
    assert.deepEqual(unexplainedLines(app.stderr(), TEST_RUN_LINES), []);
  });
});
