// The running-here table: order, liveness, activity, last seen, and launch and stop.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, openPage, tick, settle, until, apiRequests, isoBefore, tableHeadings, NOW,
  pageOn,
} from './helpers.mjs';

const env = usePageSuite();

/// Rows as [liveness dot class, word, name, activity text, activity tooltip, last seen, its tooltip, button].
function runningRows(page) {
  return page.evaluate(() => [...document.querySelector('table.run').tBodies[0].rows].map((tr) => {
    if (tr.cells.length === 1) return [tr.cells[0].colSpan, tr.cells[0].textContent];
    const tip = tr.cells[1].querySelector('[title]');
    const b = tr.cells[3].querySelector('button');
    return [
      tr.querySelector('.dot').className,
      tr.querySelector('.live').textContent,
      tr.cells[0].textContent,
      tr.cells[1].textContent,
      tip ? tip.title : null,
      tr.cells[2].textContent,
      tr.cells[2].title,
      b ? [b.textContent, b.dataset.verb, b.dataset.name] : null,
    ];
  }));
}

test('rows are sorted by last contact, never-seen ones last in reply order, with their liveness', async (t) => {
  const ago = (s) => isoBefore(NOW, s);
  const harnesses = [
    { name: 'never-a' },
    { name: 'idle-300', last_seen: ago(300) },
    { name: 'active-299', last_seen: ago(299) },
    { name: 'never-b', last_seen: '' },
    { name: 'fresh', last_seen: ago(5) },
    { name: 'days', last_seen: ago(3 * 86400) },
    { name: 'never-c' },
  ];
  const sd = await daemon(t, 'enrolled', { harnesses });
  const p = await openPage(t, env, { daemon: sd.url, time: NOW });
  const rows = await runningRows(p.page);
  const days = await p.page.evaluate((t) => new Date(t).toLocaleString(), ago(3 * 86400));
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[5], r[6]]), [
    ['dot active', 'active', 'active fresh', '5s ago', ago(5)],
    ['dot active', 'active', 'active active-299', '5m ago', ago(299)],
    ['dot idle', 'idle', 'idle idle-300', '5m ago', ago(300)],
    ['dot idle', 'idle', 'idle days', days, ago(3 * 86400)],
    ['dot unseen', 'unseen', 'unseen never-a', 'never', 'never'],
    ['dot unseen', 'unseen', 'unseen never-b', 'never', 'never'],
    ['dot unseen', 'unseen', 'unseen never-c', 'never', 'never'],
  ]);
  const colours = await p.page.evaluate(() => {
    const style = (cls) => getComputedStyle(document.querySelector(`.dot.${cls}`));
    const bg = (cls) => style(cls).backgroundColor;
    const token = (name) => {
      const probe = document.createElement('i');
      probe.style.color = `var(${name})`;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    };
    // Unseen is a ring in the muted colour: as visible as the idle dot, and told apart by shape.
    return [
      [bg('active'), token('--ok')],
      [bg('idle'), token('--mute')],
      [style('idle').borderTopStyle, 'none'],
      [bg('unseen'), 'rgba(0, 0, 0, 0)'],
      [style('unseen').borderTopColor, token('--mute')],
      [style('unseen').borderTopStyle, 'solid'],
    ];
  });
  for (const [got, want] of colours) assert.equal(got, want);
  assert.deepEqual(await tableHeadings(p.page, 'table.run'), [
    ['Harness', null, null],
    ['Activity', null, null],
    ['Last seen', null, null],
    ['', 'Launch or stop', 1],
  ]);
});

test('ago and age', async (t) => {
  const sd = await daemon(t, 'enrolled');
  const p = await openPage(t, env, { daemon: sd.url, time: NOW });
  const cases = [
    [0, '0s ago'],
    [59.4, '59s ago'],
    [59.6, '60s ago'],
    [60, '1m ago'],
    [89, '1m ago'],
    [90, '2m ago'],
    [3599, '60m ago'],
    [3600, '1h ago'],
    [86399, '24h ago'],
  ];
  for (const [s, want] of cases) {
    assert.equal(await p.page.evaluate((t) => ago(t), isoBefore(NOW, s)), want, String(s));
  }
  const old = isoBefore(NOW, 86400);
  assert.equal(await p.page.evaluate((t) => ago(t), old), await p.page.evaluate((t) => new Date(t).toLocaleString(), old));
  assert.deepEqual(await p.page.evaluate(() => [ago(''), ago(undefined), ago(null)]), ['never', 'never', 'never']);
  assert.deepEqual(await p.page.evaluate(() => [age(''), age(undefined)].map((a) => a === Infinity)), [true, true]);
  assert.equal(await p.page.evaluate((t) => age(t), isoBefore(NOW, 12.5)), 12.5);
});

test('activity shows the status before the process, and a pid only when it is not zero', async (t) => {
  const at = isoBefore(NOW, 120);
  const seen = isoBefore(NOW, 1);
  const harnesses = [
    { name: 'a', last_seen: seen, status: 'reviewing pull request 7', status_at: at, process: { state: 'running', pid: 9 } },
    { name: 'b', last_seen: seen, status: 'thinking' },
    { name: 'c', last_seen: seen, process: { state: 'running', pid: 4242 } },
    { name: 'd', last_seen: seen, process: { state: 'running', pid: 0 } },
    { name: 'e', last_seen: seen, process: { state: 'stopped' } },
    { name: 'f', last_seen: seen, process: null },
    { name: 'g', last_seen: seen, status: '', process: { state: 'exited', pid: 1 } },
  ];
  const sd = await daemon(t, 'enrolled', { harnesses });
  const p = await openPage(t, env, { daemon: sd.url, time: NOW });
  const rows = await runningRows(p.page);
  assert.deepEqual(rows.map((r) => [r[3], r[4], r[7]]), [
    ['reviewing pull request 7 2m ago', at, ['Stop', 'stop', 'a']],
    ['thinking ', '', null],
    ['running pid 4242', null, ['Stop', 'stop', 'c']],
    ['running', null, ['Stop', 'stop', 'd']],
    ['stopped', null, ['Launch', 'launch', 'e']],
    ['—', null, null],
    [' ', '', ['Launch', 'launch', 'g']],
  ]);
  assert.equal(await p.page.locator('table.run tr[data-name="c"] code').textContent(), 'running pid 4242');
});

test('an empty list gives one row that says where harnesses come from', async (t) => {
  const { sd, p } = await pageOn(t, env, 'enrolled', { harnesses: [] });
  const text = 'none yet; a harness appears here the first time it talks to this daemon, or when it is declared in ~/.halvern/harnesses.json';
  assert.deepEqual(await runningRows(p.page), [[4, text]]);
  // A failing list is drawn the same way.
  sd.setModel({ harnesses: [{ name: 'x', last_seen_ago: 1 }] });
  sd.script({ path: '/api/harnesses', method: 'GET', status: 500, json: { error: 'no' } });
  await tick(p.page);
  assert.deepEqual(await runningRows(p.page), [[4, text]]);
  sd.script({ path: '/api/harnesses', method: 'GET', status: 200, json: { other: [] } });
  await tick(p.page);
  assert.deepEqual(await runningRows(p.page), [[4, text]]);
});

test('Launch and Stop post to the percent-encoded name without a body, then redraw', async (t) => {
  const name = 'ops/night shift';
  const { sd, page } = await pageOn(t, env, 'enrolled', {
    harnesses: [
      { name, last_seen_ago: 5, process: { state: 'stopped' } },
      { name: 'quill', last_seen_ago: 9, process: { state: 'running', pid: 7 } },
    ],
  });
  sd.clearRequests();
  await page.locator('table.run button[data-verb="launch"]').click();
  await until(async () => (await page.locator('table.run tr[data-name="ops/night shift"] button').textContent()) === 'Stop', { what: 'launched' });
  await page.locator('table.run tr[data-name="quill"] button').click();
  await until(async () => (await page.locator('table.run tr[data-name="quill"] button').textContent()) === 'Launch', { what: 'stopped' });
  const posts = apiRequests(sd, 'POST');
  assert.deepEqual(posts.map((r) => [r.path, r.body, r.headers['content-type'], r.headers['x-halvern-client']]), [
    ['/api/harnesses/ops%2Fnight%20shift/launch', '', undefined, 'app'],
    ['/api/harnesses/quill/stop', '', undefined, 'app'],
  ]);

  sd.script({ path: '/api/harnesses/quill/launch', method: 'POST', status: 409, json: { error: 'quill is starting already' }, times: 1 });
  await page.locator('table.run tr[data-name="quill"] button').click();
  await page.locator('.banner').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.banner .msg').textContent(), 'quill is starting already');
  // The next press clears the message.
  await page.locator('table.run tr[data-name="quill"] button').click();
  await until(async () => (await page.locator('table.run tr[data-name="quill"] button').textContent()) === 'Stop', { what: 'launched' });
  await settle(page);
  assert.equal(await page.locator('.banner').count(), 0);
});
