// What outlives the app and what it hands on: a daemon command line, once started, runs to its
// end when the app is killed under it (its output goes nowhere that can break), and the browser
// the page opens starts with its standard streams alone, none of them the window program's
// protocol pipes.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { pageLoaded, startApp, windowPid } from './lib/app.mjs';
import { appWithMenuUpgrade, appWithPageUpgrade, assertUpgraded } from './lib/upgrade.mjs';
import { ended, pipesOf } from './lib/procs.mjs';
import { until } from '../lib/wait.mjs';

// The held upgrade prints a line every 0.5 s: a command line whose output went to a reader that
// died with the app would die of it at its next line.
async function runsToItsEnd(app, upgrade) {
  upgrade.release();
  await until(upgrade.done, { what: 'the upgrade to run to its end', timeout: 60000 });
  assertUpgraded(app.home);
}

test('SIGKILL to the tray while the menu\'s upgrade runs: the upgrade still runs to its end', async (t) => {
  const { app, upgrade } = await appWithMenuUpgrade(t);
  process.kill(app.child.pid, 'SIGKILL');
  await until(() => ended(app.child.pid), { what: 'the tray to die' });
  await runsToItsEnd(app, upgrade);
});

test('SIGKILL to both programs while the page\'s upgrade runs: the upgrade still runs to its end', async (t) => {
  const { app, upgrade, window } = await appWithPageUpgrade(t);
  process.kill(window, 'SIGKILL');
  process.kill(app.child.pid, 'SIGKILL');
  await until(() => ended(window) && ended(app.child.pid), { what: 'both programs to die' });
  await runsToItsEnd(app, upgrade);
});

test('the browser the page opens gets its standard streams only, none of them the window\'s pipes', async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'halvern-fds-'));
  const bin = join(root, 'bin');
  mkdirSync(bin);
  // Notes where its stdin and stdout lead, then becomes ls to list every descriptor it holds
  // (ls adds one of its own: the directory it lists).
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh
d='${root}'
s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1)
printf '%s\\n%s\\n' "$s0" "$s1" > "$d/std"
exec ls -l /proc/self/fd > "$d/fds"
`, { mode: 0o755 });
  const app = await startApp({ show: '', env: { PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
  t.after(async () => {
    await app.close();
    rmSync(root, { recursive: true, force: true });
  });
  await pageLoaded(app);
  const window = windowPid(app);
  // The protocol pipes: those the window program shares with the tray.
  const trays = pipesOf(app.child.pid);
  const pipes = [...pipesOf(window)].filter((p) => trays.has(p));
  assert.ok(pipes.length >= 2, `the window's protocol pipes (${pipes})`);

  await app.page.evaluate('halvernBridge.invoke("open_url", { url: "https://example.com/a%20b" })');
  const listing = await until(() => {
    try {
      const text = readFileSync(join(root, 'fds'), 'utf8');
      return text.includes(' 0 -> ') && text;
    } catch {
      return false;
    }
  }, { what: 'the stand-in browser to list its descriptors' });
  const held = listing.split('\n')
    .map((line) => / (\d+) -> (.*)$/.exec(line))
    .filter(Boolean)
    .map(([, fd, target]) => ({ fd: Number(fd), target }));
  const own = held.filter(({ target }) => !/^\/proc\/\d+\/fd$/.test(target));
  assert.deepEqual(own.map(({ fd }) => fd).sort(), [0, 1, 2], listing);
  assert.deepEqual(readFileSync(join(root, 'std'), 'utf8').split('\n').slice(0, 2), ['/dev/null', '/dev/null']);
  for (const { target } of held) assert.ok(!pipes.includes(target), `${target} is a protocol pipe of the window program`);
});
