// A daemon command line whose upgrade takes its time, for the tests of what may end the app while
// an upgrade runs.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from '../../standin/daemon.mjs';
import { DEADLINE_MS, until } from '../../lib/wait.mjs';
import { pageLoaded, startApp, windowPid } from './app.mjs';
import { ended } from './procs.mjs';

export const UPGRADED = '#!/bin/sh\necho halvern 0.4.4\n';

/// Installs as ~/.local/bin/halvern a daemon command line whose upgrade takes its time: it marks
/// its start (with its pid), holds while the file `hold` exists, prints a line every 0.5 s for
/// 3 s (a command line whose reader has gone dies of SIGPIPE at its next line), then leaves what
/// a finished upgrade leaves, a new binary and a restarted service, and last writes the marker
/// `done`.
export function installSlowUpgrade(home) {
  const dir = join(home, 'upgrade');
  mkdirSync(dir, { recursive: true });
  mkdirSync(join(home, '.halvern'), { recursive: true });
  mkdirSync(join(home, '.local/bin'), { recursive: true });
  writeFileSync(join(dir, 'hold'), '');
  const script = `#!/bin/sh
dir='${dir}'
[ "$1" = upgrade ] || { echo "halvern: usage: halvern upgrade" >&2; exit 2; }
echo $$ > "$dir/started"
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
    /// The command line has ended, whichever way.
    ended: () => ended(Number(readFileSync(join(dir, 'started'), 'utf8'))),
    release: () => rmSync(join(dir, 'hold'), { force: true }),
  };
}

/// What a finished upgrade leaves in HOME.
export function assertUpgraded(home) {
  assert.equal(readFileSync(join(home, '.local/bin/halvern'), 'utf8'), UPGRADED);
  assert.equal(readFileSync(join(home, '.halvern/service.state'), 'utf8'), 'running 0.4.4\n');
}

export const endedWithin = (app, ms = DEADLINE_MS) => Promise.race([app.ended, sleep(ms).then(() => 'still running')]);

export const WAITING = /^halvern-tray: quitting once the daemon operation in progress has finished$/m;

/// After a quit: the app says it waits, is still there while the held upgrade runs, and once the
/// upgrade is let go it ends with 0, the upgrade having run to its end.
export async function waitsForTheUpgradeThenEnds(app, upgrade) {
  await until(() => WAITING.test(app.stderr()), { what: 'the line saying quitting waits' });
  // held, the upgrade cannot have finished: the app must still be there for it
  await sleep(1500);
  assert.equal(app.child.exitCode, null, 'the app waits for the upgrade');
  upgrade.release();
  assert.deepEqual(await endedWithin(app), { code: 0, signal: null });
  assert.ok(upgrade.done(), 'the upgrade ran to its end');
  assertUpgraded(app.home);
}

export const UPGRADE_ITEM = 'Upgrade the daemon (this app needs v0.4.3 or newer)';

/// An app whose menu offers the upgrade (an older stand-in daemon), with a held upgrade installed.
export async function appWithMenuUpgrade(t) {
  let upgrade;
  let standin;
  const app = await startApp({
    async prepare(home) {
      upgrade = installSlowUpgrade(home);
      standin = await startStandin({ home, scenario: 'old' });
    },
  });
  t.after(async () => {
    upgrade.release();
    await app.close();
    await standin.close();
  });
  await until(async () => (await app.tray.menu()).some((e) => e.text === UPGRADE_ITEM), { what: 'the upgrade item' });
  await app.tray.choose(UPGRADE_ITEM);
  await until(upgrade.started, { what: 'the upgrade to start' });
  return { app, upgrade };
}

/// An app showing its page, whose page has started a held upgrade.
export async function appWithPageUpgrade(t) {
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
  return { app, upgrade, window: windowPid(app) };
}
