// The refresh loop: what one refresh asks, what holds a timed redraw back, and what a redraw
// changes in the document.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, openPage, tick, settle, until, text, apiRequests, refreshedAfterPost,
  pageState,
  pageOn, appInfoLoaded, isoBefore, NOW, watchDocument, documentChanges, keepMarkup, mainAndMarkup,
} from './helpers.mjs';

const env = usePageSuite();

test('a refresh asks for the state, the list and the report; only the state while that fails', async (t) => {
  const { sd, p } = await pageOn(t, env, 'enrolled');
  const gets = () => apiRequests(sd, 'GET').map((r) => r.path);
  sd.clearRequests();
  await tick(p.page);
  assert.deepEqual(gets(), ['/api/state', '/api/harnesses', '/api/connect']);
  sd.clearRequests();
  sd.script({ path: '/api/state', method: 'GET', status: 500 });
  await tick(p.page);
  await tick(p.page);
  assert.deepEqual(gets(), ['/api/state', '/api/state']);
  assert.equal((await pageState(p.page)).tries, 2);
});

test('a focused text field holds timed redraws back, a focused checkbox does not', async (t) => {
  const { sd, page } = await pageOn(t, env, 'fresh');
  const newcomer = () => page.locator('tr[data-name="newcomer"]').count();
  await page.fill('#name', 'my mac');
  sd.setModel({ harnesses: [{ name: 'newcomer', last_seen_ago: 1 }] });
  sd.clearRequests();
  await tick(page);
  await tick(page);
  assert.equal(apiRequests(sd, 'GET').length, 6);
  assert.equal(await newcomer(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'name');

  await page.focus('#auto');
  await tick(page);
  assert.equal(await newcomer(), 1);
  // What was typed survives the redraw.
  assert.equal(await page.inputValue('#name'), 'my mac');
});

test('before the first answer the page shows its starting texts', async (t) => {
  const sd = await daemon(t, 'enrolled');
  sd.script({ path: '/api/state', method: 'GET', hang: true, times: 1 });
  const p = await openPage(t, env, { daemon: sd.url, settle: false });
  const { page } = p;
  await until(() => apiRequests(sd, 'GET').length === 1, { what: 'the first state request' });
  assert.deepEqual(await page.evaluate(() => [
    document.title,
    document.querySelector('header h1').textContent,
    document.getElementById('head').textContent,
    document.getElementById('main').innerText,
  ]), ['Halvern', 'Halvern', 'this machine', 'checking the daemon…']);
  // The waiting card as drawn, before a failed check writes its count.
  assert.equal(await page.evaluate(() => {
    waiting();
    return document.getElementById('status').textContent;
  }), 'checking…');
  await page.clock.runFor(10000);
  await settle(page);
  assert.equal(await text(page, 'status'), 'not running (checked 1 time)');

  await tick(page);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('#main h2')].map((h) => h.textContent)),
    ['This machine', 'Harnesses', 'Running here', 'Daemon'],
  );
});

test('timed refreshes come every 3000 ms', async (t) => {
  const { sd, page } = await pageOn(t, env, 'enrolled');
  const refreshes = () => apiRequests(sd, 'GET').filter((r) => r.path === '/api/state').length;
  sd.clearRequests();
  // The page loaded at the paused clock's instant, so its timer is due 3000 ms later.
  for (const [ms, seen] of [[2999, 0], [1, 1], [2999, 1], [1, 2]]) {
    await page.clock.runFor(ms);
    await settle(page);
    assert.equal(refreshes(), seen, `after ${ms} ms more`);
  }
});

test('a refresh whose drawing fails counts as a failed check and shows the waiting card', async (t) => {
  const { page } = await pageOn(t, env, 'enrolled');
  await page.evaluate(() => {
    window.connectSection = () => {
      throw new Error('drawing failed');
    };
  });
  await tick(page);
  assert.equal((await pageState(page)).tries, 1);
  assert.equal(await text(page, 'status'), 'not running (checked 1 time)');
  assert.equal(await page.locator('#account').count(), 0);
  await tick(page);
  assert.equal(await text(page, 'status'), 'not running (checked 2 times)');
});

test('a forced refresh draws while a text field has the focus, and the field keeps it', async (t) => {
  const { sd, page } = await pageOn(t, env, 'fresh');
  await page.fill('#name', 'my mac');
  sd.setModel({ harnesses: [{ name: 'newcomer', last_seen_ago: 1 }] });
  sd.clearRequests();
  // The switch changes without taking the focus, as a change made by script would.
  await page.evaluate(() => {
    const auto = document.getElementById('auto');
    auto.checked = !auto.checked;
    auto.dispatchEvent(new Event('change'));
  });
  await refreshedAfterPost(page, sd, 1);
  assert.equal(await page.locator('tr[data-name="newcomer"]').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'name');
  assert.equal(await page.inputValue('#name'), 'my mac');
});

/// Harnesses whose shown ages stay the same for minutes of page time: seen days or hours ago, or never.
function steadyHarnesses() {
  return [
    { name: 'quill', last_seen: isoBefore(NOW, 2 * 3600), process: { state: 'running', pid: 7 } },
    { name: 'marlin/review', last_seen: isoBefore(NOW, 5 * 3600), status: 'reviewing', status_at: isoBefore(NOW, 6 * 3600) },
    { name: 'tern', last_seen: isoBefore(NOW, 3 * 86400), process: { state: 'stopped' } },
    { name: 'night shift' },
  ];
}

test('a refresh that finds nothing new leaves the document, the focus and the scroll alone', async (t) => {
  const sd = await daemon(t, 'demo', { harnesses: steadyHarnesses() });
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  const { page } = p;
  await appInfoLoaded(page);
  await page.setViewportSize({ width: 900, height: 300 });
  await tick(page);
  await page.focus('table.run tr[data-name="quill"] button');
  await page.evaluate(() => window.scrollTo(0, 200));
  await watchDocument(page);
  sd.clearRequests();
  for (let i = 0; i < 3; i++) await tick(page);
  assert.equal(apiRequests(sd, 'GET').length, 9);
  assert.deepEqual(await documentChanges(page), []);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.name, window.scrollY]), ['quill', 200]);
});

test('a refresh changes just what changed, and main reads as its markup put there whole', async (t) => {
  const sd = await daemon(t, 'enrolled', { harnesses: steadyHarnesses() });
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  const { page } = p;
  await appInfoLoaded(page);
  await keepMarkup(page);
  await tick(page);
  const model = () => sd.model();
  const harness = (name, change) => () => ({ harnesses: model().harnesses.map((h) => (h.name === name ? { ...h, ...change } : h)) });
  const row = (name) => `table.run tr[data-name="${name}"]`;
  // Ages shown in seconds change on every refresh once the steps below set them.
  const ticking = [`${row('quill')} td.seen`, `${row('marlin/review')} td:nth-child(2) [title]`, `${row('tern')} td.seen`];
  // [what, the model's change (made from the model as it is then), where every other change must
  //  lie, the texts the changes write]
  const steps = [
    ['a harness seen seconds ago', harness('quill', { last_seen: isoBefore(NOW, 10) }), [row('quill')], null],
    ['its age a refresh later', () => ({}), [], ['19s ago']],
    ['a status age', harness('marlin/review', { status_at: isoBefore(NOW, 30) }), [`${row('marlin/review')} td:nth-child(2)`], null],
    ['both ages again', () => ({}), [], ['25s ago', '45s ago']],
    ['a process stops', harness('quill', { process: { state: 'stopped' } }), [row('quill')], null],
    ['rows change order', harness('tern', { last_seen: isoBefore(NOW, 1) }), ['table.run tbody'], null],
    ['a harness comes', () => ({ harnesses: [...model().harnesses, { name: 'finch', last_seen: isoBefore(NOW, 4 * 86400) }] }), ['table.run tbody'], null],
    ['a harness goes', () => ({ harnesses: model().harnesses.filter((h) => h.name !== 'marlin/review') }), ['table.run tbody'], null],
    ['refused names', () => ({ state: { ...model().state, link: { connected: true, refused: [['night', 'taken']] } } }), ['#main > .card'], null],
    ['a connection row changes', () => ({
      connect: { ...model().connect, harnesses: model().connect.harnesses.map((h) => (h.kind === 'tern' ? { ...h, state: 'connected', name: 'tern@devbox' } : h)) },
    }), ['table.conn tr[data-kind="tern"]'], null],
    ['the daemon is too old', () => ({ state: { ...model().state, version: '0.4.2' } }), ['#head', 'h2 + .card'], null],
    ['a sign-in instead of the machine', () => ({
      state: { ...model().state, machine: null, link: null, login: { status: 'pending', url: 'https://relay.example/s', machine_name: 'box' } },
    }), ['#head', '#main > .card'], null],
    ['the machine again', () => ({ state: { ...model().state, machine: { name: 'box', relay_url: 'https://relay.example' }, login: undefined } }),
      ['#head', '#main > .card'], null],
  ];
  for (const [what, change, regions, texts] of steps) {
    sd.setModel(change());
    await watchDocument(page);
    await tick(page);
    const changes = await documentChanges(page, [...regions, ...ticking]);
    assert.ok(changes.length > 0, what);
    assert.deepEqual(changes.filter((c) => !c.inside), [], what);
    if (texts) {
      assert.deepEqual(changes.map((c) => [c.type, c.name]), texts.map((text) => ['characterData', text]), what);
    }
    const [live, whole] = await mainAndMarkup(page);
    assert.equal(live, whole, what);
  }
});

test('a control the redraw moves keeps the keyboard focus', async (t) => {
  const { sd, page } = await pageOn(t, env, 'enrolled', { harnesses: steadyHarnesses() });
  await page.focus('table.run tr[data-name="tern"] button');
  sd.setModel({ harnesses: sd.model().harnesses.map((h) => (h.name === 'tern' ? { ...h, last_seen: isoBefore(NOW, 1) } : h)) });
  await tick(page);
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('table.run tr[data-name]')].map((tr) => tr.dataset.name)),
    ['tern', 'quill', 'marlin/review', 'night shift'],
  );
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'tern');
});
