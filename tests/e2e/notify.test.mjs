// The menu's upgrade answers the person who chose it: while it runs its item says so and cannot be
// chosen again, and when it ends a desktop notification tells how it went, a later one in place of
// the earlier. Without a notification service, standard error alone carries the outcome. Once it
// has ended the menu shows the daemon as it is now, and never offers an upgrade it has just done.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { startStandin } from '../standin/daemon.mjs';
import { startApp } from './lib/app.mjs';
import { startNotifications } from './lib/notifications.mjs';
import { until } from '../lib/wait.mjs';

const OFFER = 'Upgrade the daemon (this app needs v0.4.3 or newer)';
const UPGRADING = 'Upgrading the daemon\u2026';

/// Installs as ~/.local/bin/halvern a command line whose upgrade counts its runs, holds while the
/// file `hold` exists, then runs the script `then` when given, prints `out` to stdout and `err`
/// to stderr and exits with `status`.
function installUpgrade(home) {
  const dir = join(home, 'upgrade');
  mkdirSync(dir, { recursive: true });
  mkdirSync(join(home, '.local/bin'), { recursive: true });
  const script = `#!/bin/sh
dir='${dir}'
[ "$1" = upgrade ] || { echo "halvern: usage: halvern upgrade" >&2; exit 2; }
echo run >> "$dir/runs"
n=0
while [ -e "$dir/hold" ] && [ "$n" -lt 600 ]; do sleep 0.2; n=$((n + 1)); done
[ -e "$dir/then" ] && . "$dir/then"
cat "$dir/out"
cat "$dir/err" >&2
exit "$(cat "$dir/status")"
`;
  writeFileSync(join(home, '.local/bin/halvern'), script, { mode: 0o755 });
  const upgrade = {
    /// The next runs: what they print and how they end; held until release().
    set({ out = '', err = '', status = 0, hold = false, then }) {
      writeFileSync(join(dir, 'out'), out);
      writeFileSync(join(dir, 'err'), err);
      writeFileSync(join(dir, 'status'), String(status));
      if (hold) writeFileSync(join(dir, 'hold'), '');
      if (then) writeFileSync(join(dir, 'then'), then);
      else rmSync(join(dir, 'then'), { force: true });
    },
    runs: () => {
      try {
        return readFileSync(join(dir, 'runs'), 'utf8').split('\n').filter(Boolean).length;
      } catch {
        return 0;
      }
    },
    release: () => rmSync(join(dir, 'hold'), { force: true }),
  };
  upgrade.set({});
  return upgrade;
}

/// An app beside a daemon too old for it, so the menu offers the upgrade.
async function appOfferingTheUpgrade(t) {
  let upgrade;
  let standin;
  const app = await startApp({
    async prepare(home) {
      upgrade = installUpgrade(home);
      standin = await startStandin({ home, scenario: 'old' });
    },
  });
  t.after(async () => {
    upgrade.release();
    await app.close();
    await standin.close();
  });
  await until(async () => (await upgradeItem(app))?.text === OFFER, { what: 'the upgrade item' });
  return { app, upgrade, standin };
}

/// The menu's upgrade item as a panel reads it, whatever it shows; undefined when there is none.
async function upgradeItem(app) {
  return (await app.tray.menu()).find((e) => e.text === OFFER || e.text === UPGRADING);
}

const offeredAgain = (app) =>
  until(async () => {
    const item = await upgradeItem(app);
    return item?.text === OFFER && item.enabled;
  }, { what: 'the upgrade item offered again' });

test('the menu\'s upgrade, seen by the person who chose it', async (t) => {
  const { app, upgrade, standin } = await appOfferingTheUpgrade(t);
  const server = await startNotifications(app.busAddress, { capabilities: ['body', 'body-markup'] });
  t.after(() => server.close());

  await t.test('while it runs the item reads "Upgrading the daemon…" and is disabled, also after the menu is rebuilt', async () => {
    upgrade.set({ out: 'fetched <b>v0.4.4</b> & verified\n\nupgraded to v0.4.4\nrestarted\n4\n5\n', hold: true });
    await app.tray.choose(OFFER);
    await until(() => upgrade.runs() === 1, { what: 'the upgrade to start' });
    await until(async () => (await upgradeItem(app))?.text === UPGRADING, { what: 'the item to show the upgrade running' });
    const running = await upgradeItem(app);
    assert.equal(running.label, UPGRADING);
    assert.equal(running.enabled, false);
    // a status change rebuilds the menu from the core's items
    standin.setModel({ harnesses: [] });
    await until(async () => (await app.tray.menu()).some((e) => e.text === 'No harnesses on this machine'), {
      what: 'the menu rebuilt',
    });
    const item = await upgradeItem(app);
    assert.equal(item.text, UPGRADING);
    assert.equal(item.enabled, false);
    // a disabled item cannot start a second run
    await app.tray.choose(UPGRADING);
    assert.equal(server.notes.length, 0, 'nothing told before the end');
  });

  await t.test('once it has run the item is back and a notification shows the first lines of the output, never as markup', async () => {
    upgrade.release();
    await until(() => server.notes.length === 1, { what: 'a notification' });
    assert.deepEqual(server.notes[0], {
      signature: 'susssasa{sv}i',
      appName: 'Halvern',
      replacesId: 0,
      appIcon: 'dev.halvern.Tray',
      summary: 'Daemon upgraded',
      body: 'fetched &lt;b&gt;v0.4.4&lt;/b&gt; &amp; verified\nupgraded to v0.4.4\nrestarted\n4\n\u2026',
      actions: [],
      hints: { 'desktop-entry': 'dev.halvern.Tray' },
      expireTimeout: -1,
      id: server.notes[0].id,
    });
    await offeredAgain(app);
    assert.equal(upgrade.runs(), 1);
    assert.doesNotMatch(app.stderr(), /still running/, 'the disabled item could not be chosen');
    assert.match(app.stderr(), /^upgrade: fetched <b>v0\.4\.4<\/b> & verified\n\nupgraded to v0\.4\.4\nrestarted\n4\n5$/m);
  });

  await t.test('a failed second run replaces the first notification with the error text', async () => {
    upgrade.set({ err: 'network down\n', status: 3 });
    await app.tray.choose(OFFER);
    await until(() => server.notes.length === 2, { what: 'a second notification' });
    const [first, second] = server.notes;
    assert.equal(second.summary, 'Daemon upgrade failed');
    assert.equal(second.body, 'network down');
    assert.equal(second.replacesId, first.id);
    assert.equal(second.id, first.id);
    assert.match(app.stderr(), /^upgrade failed: network down$/m);
    await offeredAgain(app);
  });
});

test('without a notification service the outcome goes to standard error alone, and a service started later is used', async (t) => {
  const { app, upgrade } = await appOfferingTheUpgrade(t);
  upgrade.set({ out: 'upgraded to v0.4.4\n', hold: true });
  await app.tray.choose(OFFER);
  await until(async () => (await upgradeItem(app))?.text === UPGRADING, { what: 'the item to show the upgrade running' });
  upgrade.release();
  await until(() => /^upgrade: upgraded to v0\.4\.4$/m.test(app.stderr()), { what: 'the line on standard error' });
  await offeredAgain(app);
  assert.equal(app.child.exitCode, null, 'the app runs on');

  // a plain-text server shows the body as written
  const server = await startNotifications(app.busAddress, { capabilities: ['body'] });
  t.after(() => server.close());
  upgrade.set({ out: 'fetched <b>v0.4.4</b> & verified\n' });
  await app.tray.choose(OFFER);
  await until(() => server.notes.length === 1, { what: 'a notification' });
  assert.equal(server.notes[0].summary, 'Daemon upgraded');
  assert.equal(server.notes[0].body, 'fetched <b>v0.4.4</b> & verified');
  assert.equal(upgrade.runs(), 2);
});

test('once an upgrade has left the daemon current, the item goes at once and is never offered in between', async (t) => {
  const { app, upgrade, standin } = await appOfferingTheUpgrade(t);
  // As the real upgrade does, the daemon is restarted at its new version before the command line
  // returns.
  const model = JSON.stringify({ state: { ...standin.model().state, version: '0.4.4' } });
  const post = `fetch(process.argv[1], { method: 'POST', body: process.argv[2] }).then((r) => process.exit(r.ok ? 0 : 1))`;
  upgrade.set({
    out: 'upgraded to v0.4.4\n',
    hold: true,
    then: `'${process.execPath}' -e "${post}" '${standin.url}/_standin/model' '${model}'\n`,
  });
  await app.tray.choose(OFFER);
  await until(async () => (await upgradeItem(app))?.text === UPGRADING, { what: 'the item to show the upgrade running' });

  // Every layout a panel could read from the release on, as tightly as the bus answers.
  const seen = [];
  let watching = true;
  const watcher = (async () => {
    while (watching) seen.push({ at: Date.now(), item: await upgradeItem(app) });
  })();
  upgrade.release();
  await until(() => /^upgrade: upgraded to v0\.4\.4$/m.test(app.stderr()), { what: 'the upgrade to end', every: 20 });
  const end = Date.now();
  await until(() => seen.some((s) => s.at > end && s.item === undefined), { what: 'the item to go', every: 20 });
  watching = false;
  await watcher;

  const offered = seen.filter((s) => s.item?.enabled);
  assert.equal(offered.length, 0, `offered again in ${offered.length} of ${seen.length} layouts, first ${offered[0]?.at - end} ms after the end`);
  const gone = seen.find((s) => s.at > end && s.item === undefined).at - end;
  t.diagnostic(`the item went ${gone} ms after the upgrade ended; ${seen.length} layouts read`);
  // Well before the next regular poll (5 s): the poller ran a cycle for it at once.
  assert.ok(gone < 2000, `the item went ${gone} ms after the upgrade ended`);
  assert.equal(upgrade.runs(), 1);
});
