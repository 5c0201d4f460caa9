// Quit never cuts a daemon operation off: the app vanishes at once (window and icon), waits for
// the operation to finish and only then ends, with status 0. An open meanwhile shows the window
// without reloading the page, so the page cannot offer the operation again.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from '../standin/daemon.mjs';
import { mainWindow, pageLoaded, startApp } from './lib/app.mjs';
import { installSlowUpgrade, waitsForTheUpgradeThenEnds } from './lib/upgrade.mjs';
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
  let upgrade;
  const app = await startApp({
    show: '',
    prepare(home) {
      upgrade = installSlowUpgrade(home);
    },
  });
  t.after(async () => {
    upgrade.release();
    await app.close();
  });
  await pageLoaded(app);
  await app.page.evaluate('window.upgrading = halvernBridge.invoke("upgrade_daemon", {}); window.beforeOpen = 1; 0');
  await until(upgrade.started, { what: 'the upgrade to start' });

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
  let upgrade;
  let standin;
  const app = await startApp({
    async prepare(home) {
      upgrade = installSlowUpgrade(home);
      // an older daemon, so the menu offers the upgrade
      standin = await startStandin({ home, scenario: 'old' });
    },
  });
  t.after(async () => {
    upgrade.release();
    await app.close();
    await standin.close();
  });
  const item = 'Upgrade the daemon (this app needs v0.4.3 or newer)';
  await until(async () => (await app.tray.menu()).some((e) => e.text === item), { what: 'the upgrade item' });
  await app.tray.choose(item);
  await until(upgrade.started, { what: 'the upgrade to start' });

  await app.tray.choose('Quit');
  await iconGone(app);
  await waitsForTheUpgradeThenEnds(app, upgrade);
  // the menu's line: the command line's whole output after "upgrade: "
  assert.match(app.stderr(), /^upgrade: holding\n[^]*^upgraded to v0\.4\.4$/m);
});
