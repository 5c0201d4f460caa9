// SIGTERM, SIGINT and SIGHUP are taken by each program's UI thread alone: every other thread, ours
// (the menu's upgrade, the browser's reaper, the poller) and the libraries' (Qt's, the web
// engine's), has them blocked, so no quit signal is ever lost to a thread that does nothing with
// it. Read from each thread's mask in /proc while those threads run.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { startStandin } from '../standin/daemon.mjs';
import { until } from '../lib/wait.mjs';
import { pageLoaded, startApp, windowPid } from './lib/app.mjs';
import { installSlowUpgrade, UPGRADE_ITEM } from './lib/upgrade.mjs';

// SIGHUP (1), SIGINT (2) and SIGTERM (15) as bits of a SigBlk mask.
const QUIT = (1n << 0n) | (1n << 1n) | (1n << 14n);

/// Every thread of `pid` whose mask is not what it must be: the UI thread (the one whose id is
/// the process's) takes all three signals, every other thread blocks all three.
function threadsAmiss(pid) {
  const amiss = [];
  let count = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    let status;
    try {
      status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    count += 1;
    const name = /^Name:\s*(.*)$/m.exec(status)[1];
    const blocked = BigInt(`0x${/^SigBlk:\s*([0-9a-f]+)$/m.exec(status)[1]}`) & QUIT;
    const ui = Number(tid) === pid;
    if (ui ? blocked !== 0n : blocked !== QUIT) amiss.push({ tid: Number(tid), name, ui, blocked: blocked.toString(16) });
  }
  assert.ok(count > 1, `process ${pid} runs threads besides its UI thread`);
  return amiss;
}

test('only the UI thread of each program takes the quit signals', async (t) => {
  let upgrade;
  let standin;
  const app = await startApp({
    async prepare(home) {
      upgrade = installSlowUpgrade(home);
      standin = await startStandin({ home, scenario: 'old' });
      // A browser that stays a while: the app's reaper waits for it meanwhile.
      const opened = join(dirname(home), 'opened.log');
      writeFileSync(join(dirname(home), 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\nexec sleep 60\n`, { mode: 0o755 });
    },
  });
  t.after(async () => {
    upgrade.release();
    await app.close();
    await standin.close();
  });
  const tray = app.child.pid;
  await until(async () => (await app.tray.menu()).some((e) => e.text === UPGRADE_ITEM), { what: 'the upgrade item' });

  await t.test('after Browser', async () => {
    await app.tray.choose('Open the account view in your browser');
    await until(() => app.opened().length === 1, { what: 'the browser to start' });
    assert.deepEqual(threadsAmiss(tray), []);
  });

  await t.test('after an upgrade from the menu, while it runs', async () => {
    await app.tray.choose(UPGRADE_ITEM);
    await until(upgrade.started, { what: 'the upgrade to start' });
    assert.deepEqual(threadsAmiss(tray), []);
  });

  await t.test('after Open, in the window program with its web engine too', async () => {
    await app.tray.choose('Open Halvern');
    await pageLoaded(app);
    const window = windowPid(app);
    assert.ok(window, 'the window program runs');
    assert.deepEqual(threadsAmiss(window), []);
    assert.deepEqual(threadsAmiss(tray), []);
  });
});
