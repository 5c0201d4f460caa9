// The refresh loop: what one refresh asks, and what holds a timed redraw back.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, openPage, tick, settle, until, text, apiRequests, refreshedAfterPost,
  pageState,
  pageOn,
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
