// Quit never cuts a daemon operation off: the app vanishes at once (window and icon), waits for
// the operation to finish and only then ends, with status 0. An open meanwhile shows the window
// without reloading the page, so the page cannot offer the operation again.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { mainWindow } from './lib/app.mjs';
import { appWithMenuUpgrade, appWithPageUpgrade, waitsForTheUpgradeThenEnds } from './lib/upgrade.mjs';
import { pressKey } from './lib/xserver.mjs';
import { until } from '../lib/wait.mjs';

const iconGone = (app) =>
  until(
    async () => {
      try {
        await app.tray.properties();
        return false;
      } catch {
        return true;
      }
    },
    { what: 'the tray icon to go' },
  );

test('Ctrl+Q while the page upgrades the daemon', async (t) => {
  const { app, upgrade } = await appWithPageUpgrade(t);

  await t.test('an open while it runs shows the window again without reloading the page', async () => {
    await pressKey(app.display, 'ctrl+w');
    await until(async () => !(await mainWindow(app)).mapped, { what: 'the window to hide' });
    await app.tray.choose('Open Halvern');
    await until(async () => (await mainWindow(app)).mapped, { what: 'the window again' });
    // a reload would have started at once; give it time to show
    await sleep(2000);
    assert.equal(await app.page.evaluate('window.beforeOpen'), 1);
  });

  await t.test('Ctrl+Q hides window and icon at once, and the app ends with 0 after the upgrade', async () => {
    await pressKey(app.display, 'ctrl+q');
    await until(async () => !(await app.windows()).some((w) => w.name === 'Halvern' && w.mapped), {
      what: 'the window to hide',
    });
    await iconGone(app);
    await waitsForTheUpgradeThenEnds(app, upgrade);
  });
});

test('Quit from the menu while the menu\'s upgrade runs', async (t) => {
  const { app, upgrade } = await appWithMenuUpgrade(t);

  await app.tray.choose('Quit');
  await iconGone(app);
  await waitsForTheUpgradeThenEnds(app, upgrade);
  // the menu's line: the command line's whole output after "upgrade: "
  assert.match(app.stderr(), /^upgrade: holding\n[^]*^upgraded to v0\.4\.4$/m);
});
