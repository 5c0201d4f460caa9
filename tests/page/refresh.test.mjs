// The refresh loop: what one refresh asks, and what holds a timed redraw back.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, daemon, openPage, tick, apiRequests } from './helpers.mjs';

const env = usePageSuite();

test('a refresh asks for the state, the list and the report; only the state while that fails', async () => {
  const sd = await daemon('enrolled');
  const p = await openPage(env.browser, env.server, { daemon: sd.url });
  try {
    const gets = () => apiRequests(sd, 'GET').map((r) => r.path);
    sd.clearRequests();
    await tick(p.page);
    assert.deepEqual(gets(), ['/api/state', '/api/harnesses', '/api/connect']);
    sd.clearRequests();
    sd.script({ path: '/api/state', method: 'GET', status: 500 });
    await tick(p.page);
    await tick(p.page);
    assert.deepEqual(gets(), ['/api/state', '/api/state']);
    assert.equal(await p.page.evaluate(() => tries), 2);
  } finally {
    await p.close();
    await sd.close();
  }
});

test('a focused text field holds timed redraws back, a focused checkbox does not', async () => {
  const sd = await daemon('fresh');
  const p = await openPage(env.browser, env.server, { daemon: sd.url });
  try {
    const { page } = p;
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
  } finally {
    await p.close();
    await sd.close();
  }
});
