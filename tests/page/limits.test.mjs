// A daemon that accepts and then stays silent, or answers without end: every request has a time
// limit (10 s for the refresh, 30 s for an action) and every reply a size cap of 8 MiB.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, daemon, tick, settle, until, text, apiRequests, pageState, pageOn } from './helpers.mjs';

const env = usePageSuite();

const CAP = 8 * 1024 * 1024;

const status = (page) => text(page, 'status');
const machineView = async (page) => (await page.locator('#account').count()) === 1;

test('a state request that goes silent under the machine view times out after 10 s, and the view comes back', async (t) => {
  const { sd, page } = await pageOn(t, env, 'enrolled');
  assert.equal(await machineView(page), true);
  sd.script({ path: '/api/state', method: 'GET', hang: true });
  sd.clearRequests();
  await page.clock.runFor(3000);
  await until(() => apiRequests(sd, 'GET').length === 1, { what: 'the silent state request' });
  await page.clock.runFor(9999);
  assert.equal((await pageState(page)).busy, true);
  assert.equal(await machineView(page), true);
  await page.clock.runFor(1);
  await until(async () => (await status(page)) === 'not running (checked 1 time)', { what: 'the waiting card' });
  await settle(page);
  // The timed ticks that met the silent refresh sent nothing of their own.
  assert.deepEqual(apiRequests(sd, 'GET').map((r) => r.path), ['/api/state']);

  sd.unscript();
  await tick(page);
  assert.equal(await machineView(page), true);
  assert.equal((await pageState(page)).tries, 1);
});

test('a silent harness list or connection report holds the drawing back 10 s, then counts as missing', async (t) => {
  const cases = [
    ['/api/harnesses', (page) => page.locator('table.run td.empty').count()],
    ['/api/connect', (page) => page.locator('text=this daemon does not report harness connections').count()],
  ];
  const { sd, page } = await pageOn(t, env, 'enrolled');
  for (const [path, drawnWithout] of cases) {
    sd.script({ path, method: 'GET', hang: true, times: 1 });
    sd.clearRequests();
    await page.clock.runFor(3000);
    await until(() => apiRequests(sd, 'GET').some((r) => r.path === path), { what: path });
    await page.clock.runFor(9999);
    assert.equal(await drawnWithout(page), 0, path);
    await page.clock.runFor(1);
    await settle(page);
    assert.equal(await drawnWithout(page), 1, path);
    assert.equal(await machineView(page), true, path);
    assert.equal((await pageState(page)).tries, 0, path);
  }
});

test('an action whose request goes silent shows the time-out in the banner after 30 s', async (t) => {
  const { sd, page } = await pageOn(t, env, 'enrolled');
  sd.script({ path: '/api/harnesses/quill/stop', method: 'POST', hang: true, times: 1 });
  await page.locator('table.run tr[data-name="quill"] button').click();
  await until(() => apiRequests(sd, 'POST').length === 1, { what: 'the silent stop' });
  await page.clock.runFor(29_999);
  await settle(page);
  assert.equal(await page.locator('.banner').count(), 0);
  await page.clock.runFor(1);
  await page.locator('.banner').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.banner .msg').textContent(), 'the daemon did not answer within 30 s');
});

/// A reply of exactly `bytes` bytes: the state with a padding member.
function stateOfSize(state, bytes) {
  const bare = JSON.stringify({ ...state, pad: '' });
  return JSON.stringify({ ...state, pad: 'p'.repeat(bytes - Buffer.byteLength(bare)) });
}

/// Does `act`, then waits for `done`, or for the stand-in to have streamed 128 MiB more of an
/// endless reply, which an unbounded reader takes for as long as the test waits. Then checks that
/// the reader gave up: nothing more is read from then on. What the network layers buffered after
/// the cap comes on top of it, and how much that is depends on the machine's load (tens of MiB
/// seen on a busy one), so the amount read before giving up is bounded loosely.
async function readerStopped(sd, act, done, what) {
  const start = sd.stats().streamed;
  await act();
  const sent = () => sd.stats().streamed - start;
  await until(async () => sent() > 16 * CAP || (await done()), { what: what });
  const atDone = sent();
  assert.ok(atDone < 12 * CAP, `${what}: the page stopped reading (${atDone} bytes sent)`);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.ok(sent() - atDone < CAP, `${what}: the page read on after giving up (${sent() - atDone} bytes)`);
}

test('replies are read up to 8 MiB; a longer or endless one counts as failed', async (t) => {
  const { sd, page } = await pageOn(t, env, 'enrolled');
  const state = sd.model().state;
  const cases = [
    ['just under the cap', { body: stateOfSize(state, CAP - 64) }, true],
    ['exactly the cap', { body: stateOfSize(state, CAP) }, true],
    ['just over the cap', { body: stateOfSize(state, CAP + 64) }, false],
    ['without end', { endless: true, body: '{"version":"' }, false],
  ];
  for (const [what, reply, read] of cases) {
    sd.script({ path: '/api/state', method: 'GET', times: 1, ...reply });
    const before = (await pageState(page)).tries;
    await readerStopped(sd, () => page.clock.runFor(3000), () => pageState(page).then((s) => !s.busy), what);
    assert.equal((await pageState(page)).tries, read ? before : before + 1, what);
    assert.equal(await machineView(page), read, what);
    if (!read) assert.equal(await status(page), `not running (checked ${before + 1} time${before ? 's' : ''})`, what);
  }

  // An action's reply has the same cap, and its failure goes to the banner.
  await tick(page);
  sd.script({ path: '/api/harnesses/quill/stop', method: 'POST', times: 1, endless: true });
  const stop = () => page.locator('table.run tr[data-name="quill"] button').click();
  await readerStopped(sd, stop, async () => (await page.locator('.banner').count()) === 1, 'the banner');
  assert.equal(await page.locator('.banner .msg').textContent(), "the daemon's reply is larger than 8 MiB");
});
