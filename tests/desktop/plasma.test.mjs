// The app beside KDE Plasma's own panel: plasmashell under kwin_x11 on Xvfb, the StatusNotifier
// watcher in kded. The icon is found in the panel's system tray through the accessibility tree,
// clicked with the pointer as a person would, Plasma's rendering of the menu driven with the
// keyboard, and the window read from the X server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageLoaded } from '../e2e/lib/app.mjs';
import { requestClose } from '../e2e/lib/xserver.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { scratch, startTray, TEST_RUN_LINES, unexplainedLines } from './lib/session.mjs';
import { startStandin } from '../standin/daemon.mjs';
import { clickIcon, iconDrawn, iconTooltipWidth, itemToolTip, PLASMA, shellMenus, startPlasma } from './lib/plasma.mjs';
import { short } from './lib/versions.mjs';
import { appWindow, keys, popups } from './lib/x11.mjs';

test(`Plasma ${short(PLASMA.version)} under kwin_x11`, async (t) => {
  const world = scratch(t);
  const desktop = await startPlasma(world);
  const { display } = desktop;
  const app = await startTray(world, desktop.client);
  // Qt's own menu widget, which the app must not pop up beside a panel that renders the menu
  const ownMenus = () => popups(display, (w) => w.instance === 'halvern-tray');

  const windowShown = async () => {
    const shown = await until(async () => {
      const w = await appWindow(display);
      return w?.mapped && w;
    }, { what: 'the window "Halvern" to be mapped' });
    // the width only: kwin fits the height to the space above the panel
    assert.equal(shown.width, 1100);
    await pageLoaded({ page: app.page });
    await untilEqual(() => app.page.evaluate('document.visibilityState'), 'visible');
    return shown;
  };
  const closeWindow = async (shown) => {
    // no debugger on the page while the window hides
    await app.page.close();
    await requestClose(display, shown.id);
    await until(async () => !(await appWindow(display)).mapped, { what: 'the window to be unmapped' });
  };
  const openMenu = async () => {
    const before = new Set(await shellMenus(display));
    await clickIcon(desktop, 3);
    return until(async () => (await shellMenus(display)).find((id) => !before.has(id)), {
      what: "Plasma's menu mapped by the right click",
    });
  };

  await t.test('the icon is drawn in the system tray at the bottom right', () => iconDrawn(desktop, app));

  await t.test("a left click shows the window or Plasma's menu, never a menu of the app's own", async () => {
    const before = new Set(await shellMenus(display));
    await clickIcon(desktop, 1);
    const seen = await until(
      async () => {
        const own = await ownMenus();
        if (own.length > 0) return { own };
        const shown = await appWindow(display);
        if (shown?.mapped) return { shown };
        const menu = (await shellMenus(display)).find((id) => !before.has(id));
        return menu && { menu };
      },
      { what: 'the window or a menu after the left click' },
    );
    if (!seen.shown) await keys(display, 'Escape');
    assert.equal(seen.own, undefined, "the app's own menu widget popped up");
    if (seen.shown) {
      const shown = await windowShown();
      assert.deepEqual(await ownMenus(), []);
      await closeWindow(shown);
    }
  });

  await t.test('a right click opens Plasma\'s menu and "Open Halvern" in it shows the window', async () => {
    await openMenu();
    // The state and version lines above it are disabled: Down reaches "Open Halvern" first.
    await keys(display, 'Down', 'Return');
    await windowShown();
  });

  await t.test('a machine name that looks like markup shows literally in the tooltip', async (t) => {
    const standin = await startStandin({ home: world.home, port: 0, scenario: 'enrolled' });
    t.after(() => standin.close());
    const tooltipWidth = async (name) => {
      const title = `${name} · linked · relay.example.test`;
      standin.setModel({ state: { ...standin.model().state, machine: { name, relay_url: 'https://relay.example.test' } } });
      await untilEqual(() => itemToolTip(desktop), title);
      return iconTooltipWidth(desktop, title);
    };
    // Drawn as markup, "<b>x</b> & y" would be as wide as "x & y" (its x bold); as text it is
    // seven characters wider; escaped once too often ("&lt;b&gt;x…") it would be some twenty.
    const plain = await tooltipWidth('x & y');
    const marked = await tooltipWidth('<b>x</b> & y');
    t.diagnostic(`tooltip widths: ${marked} for the markup, ${plain} without it`);
    assert.ok(marked - plain >= 30 && marked - plain <= 100, `tooltip widths: ${marked} for the markup, ${plain} without it`);
  });

  await t.test('"Quit" in Plasma\'s menu ends the app with status 0 and nothing unexplained on standard error', async () => {
    await app.page.close();
    await openMenu();
    // Up from no selection reaches the last item.
    await keys(display, 'Up', 'Return');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
    assert.deepEqual(unexplainedLines(app.stderr(), TEST_RUN_LINES), []);
  });
});
