// Quit never cuts a daemon operation off: the app vanishes at once (window and icon), waits for
// the operation to finish and only then ends, with status 0. An open meanwhile shows the window
// without reloading the page, so the page cannot offer the operation again.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from '../standin/daemon.mjs';
import { mainWindow, pageLoaded, startApp } from './lib/app.mjs';
import { pressKey } from './lib/xserver.mjs';
import { DEADLINE_MS, until } from '../lib/wait.mjs';

const UPGRADED = '#!/bin/sh\necho halvern 0.4.4\n';

/// Installs as ~/.local/bin/halvern a daemon command line whose upgrade takes its time: it marks
/// its start, holds while the file `hold` exists, prints a line every 0.5 s for 3 s (a command
/// line whose reader has gone dies of SIGPIPE at its next line), then leaves what a finished
/// upgrade leaves, a new binary and a restarted service, and last writes the marker `done`.
function installSlowUpgrade(home) {
  const dir = join(home, 'upgrade');
  mkdirSync(dir, { recursive: true });
  mkdirSync(join(home, '.halvern'), { recursive: true });
  mkdirSync(join(home, '.local/bin'), { recursive: true });
  writeFileSync(join(dir, 'hold'), '');
  const script = `#!/bin/sh
dir='${dir}'
[ "$1" = upgrade ] || { echo "halvern: usage: halvern upgrade" >&2; exit 2; }
: > "$dir/started"
n=0
while [ -e "$dir/hold" ] && [ "$n" -lt 240 ]; do echo holding; sleep 0.5; n=$((n + 1)); done
i=0
while [ "$i" -lt 6 ]; do echo "upgrading, step $i"; sleep 0.5; i=$((i + 1)); done
printf '${UPGRADED.replace(/\n/g, '\\n')}' > "$0.new" && chmod 755 "$0.new" && mv "$0.new" "$0"
echo 'running 0.4.4' > "$HOME/.halvern/service.state"
echo 'upgraded to v0.4.4'
: > "$dir/done"
`;
  writeFileSync(join(home, '.local/bin/halvern'), script, { mode: 0o755 });
  return {
    started: () => existsSync(join(dir, 'started')),
    done: () => existsSync(join(dir, 'done')),
    release: () => rmSync(join(dir, 'hold'), { force: true }),
  };
}

/// What a finished upgrade leaves in HOME.
function assertUpgraded(home) {
  assert.equal(readFileSync(join(home, '.local/bin/halvern'), 'utf8'), UPGRADED);
  assert.equal(readFileSync(join(home, '.halvern/service.state'), 'utf8'), 'running 0.4.4\n');
}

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

const endedWithin = (app, ms = DEADLINE_MS) => Promise.race([app.ended, sleep(ms).then(() => 'still running')]);

const WAITING = /^halvern-tray: quitting once the daemon operation in progress has finished$/m;

/// After a quit: the app says it waits, is still there while the held upgrade runs, and once the
/// upgrade is let go it ends with 0, the upgrade having run to its end.
async function waitsForTheUpgradeThenEnds(app, upgrade) {
  await until(() => WAITING.test(app.stderr()), { what: 'the line saying quitting waits' });
  // held, the upgrade cannot have finished: the app must still be there for it
  await sleep(1500);
  assert.equal(app.child.exitCode, null, 'the app waits for the upgrade');
  upgrade.release();
  assert.deepEqual(await endedWithin(app), { code: 0, signal: null });
  assert.ok(upgrade.done(), 'the upgrade ran to its end');
  assertUpgraded(app.home);
}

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
