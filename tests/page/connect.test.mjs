// The connection panel: which rows show and how, the dry-run preview with its confirmation,
// write, cancel, disconnect, the automatic switch, and how an open confirmation meets refreshes.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, tick, settle, until, apiRequests, refreshedAfterPost, tableHeadings,
  pageState,
  pageOn,
} from './helpers.mjs';

const env = usePageSuite();

/// The connection table's rows as [dot, display, kind, state word, detail text, button].
function connectRows(page) {
  return page.evaluate(() => {
    const t = document.querySelector('table.conn');
    if (!t) return null;
    return [...t.tBodies[0].rows].map((tr) => {
      if (tr.cells.length === 1) return [tr.className, tr.cells[0].textContent];
      const b = tr.cells[3].querySelector('button');
      return [
        tr.querySelector('.dot').className,
        tr.cells[0].firstChild.nextSibling.textContent,
        tr.cells[0].querySelector('.sub').textContent,
        tr.cells[1].textContent,
        tr.cells[2].innerText,
        b ? [b.textContent, b.className, b.dataset.kind] : null,
      ];
    });
  });
}

function panelText(page) {
  return page.evaluate(() => {
    const h = [...document.querySelectorAll('#main h2')].find((e) => e.textContent === 'Harnesses');
    const out = [];
    for (let el = h.nextElementSibling; el && el.tagName !== 'H2'; el = el.nextElementSibling) {
      if (el.tagName === 'P' || el.tagName === 'LABEL') out.push(el.textContent);
    }
    return out;
  });
}

const LEAD = 'Halvern connects the harnesses it finds on this machine so they can reach this daemon. Nothing to paste.';
const AUTO = ' Connect new harnesses automatically';

test('rows: which show, their state words and buttons, and the count of the others', async (t) => {
  const row = (kind, state, detected) => ({ kind, display: kind.toUpperCase(), state, detected });
  const rows = [
    row('a', 'connected', false),
    row('b', 'new', true),
    row('c', 'declined', false),
    row('d', 'skipped', true),
    row('e', 'weird', false),
    row('f', 'new', false),
    { kind: 'g', display: 'G' },
    row('h', 'declined', true),
  ];
  const { sd, page } = await pageOn(t, env, 'enrolled', { connect: { auto: true, harnesses: rows } });
  const nothing = 'nothing written';
  assert.deepEqual(await connectRows(page), [
    ['dot ok', 'A', 'a', 'connected', nothing, ['Disconnect', '', 'a']],
    ['dot', 'B', 'b', 'not connected', nothing, ['Connect', 'primary', 'b']],
    ['dot', 'C', 'c', 'disconnected', nothing, null],
    ['dot', 'D', 'd', 'could not write', nothing, ['Connect', 'primary', 'd']],
    ['dot', 'E', 'e', 'not installed', nothing, null],
    ['dot', 'G', 'g', 'not installed', nothing, null],
    ['dot', 'H', 'h', 'disconnected', nothing, ['Connect', 'primary', 'h']],
  ]);
  assert.deepEqual(await panelText(page), [LEAD, AUTO, '1 more from the support matrix is not installed here.']);
  assert.equal(await page.locator('#auto').isChecked(), true);
  // The fourth heading is empty on screen and named for screen readers.
  assert.deepEqual(await tableHeadings(page, 'table.conn'), [
    ['Harness', null, null],
    ['State', null, null],
    ['What the daemon wrote', null, null],
    ['', 'Connect or disconnect', 1],
  ]);

  const cases = [
    [[row('x', 'new', false), row('y', 'new', false), row('z', 'new', false)], '3 more from the support matrix are not installed here.'],
    [[row('x', 'new', false), row('y', 'new', false), row('b', 'new', true)], '2 more from the support matrix are not installed here.'],
    [[row('b', 'new', true)], null],
  ];
  for (const [harnesses, more] of cases) {
    sd.setModel({ connect: { auto: false, harnesses } });
    await tick(page);
    assert.deepEqual(await panelText(page), more ? [LEAD, AUTO, more] : [LEAD, AUTO]);
    assert.equal(await page.locator('#auto').isChecked(), false);
  }
  assert.deepEqual((await connectRows(page)).length, 1);
  sd.setModel({ connect: { auto: true, harnesses: [row('x', 'new', false)] } });
  await tick(page);
  assert.deepEqual(await connectRows(page), [['', 'no harness found on this machine yet']]);
  assert.equal(await page.locator('table.conn td[colspan="4"]').count(), 1);
});

test('the detail cell lists the name, the files written, notes and files left alone', async (t) => {
  const h = {
    kind: 'wren',
    display: 'Wren',
    state: 'skipped',
    detected: true,
    name: 'wren@box',
    wrote: ['~/.wren/a.json', '~/.wren/b.json'],
    notes: ['restart Wren', 'second note'],
    skipped: [
      { path: '~/.wren/c.json', reason: 'holds comments', entry: '"halvern": {}' },
      { path: '~/.wren/d.json', reason: 'not writable' },
    ],
  };
  const { p } = await pageOn(t, env, 'enrolled', { connect: { auto: true, harnesses: [h, { ...h, kind: 'bare', name: '', wrote: [], notes: [], skipped: [] }] } });
  const cells = await p.page.evaluate(() => [...document.querySelectorAll('table.conn td.wrote')].map((td) => ({
    parts: [...td.children].map((c) => c.textContent),
    code: [...td.querySelectorAll('code')].map((c) => c.textContent),
    notes: [...td.querySelectorAll('.mute.small')].map((c) => c.textContent),
    red: [...td.querySelectorAll('.bad.small')].map((c) => c.textContent),
    pre: [...td.querySelectorAll('pre')].map((c) => c.textContent),
  })));
  assert.deepEqual(cells[0], {
    parts: [
      'registers as wren@box',
      'wrote ~/.wren/a.json, ~/.wren/b.json',
      'restart Wren',
      'second note',
      '~/.wren/c.json left alone: holds comments"halvern": {}',
      '~/.wren/d.json left alone: not writable',
    ],
    code: ['wren@box', '~/.wren/a.json', '~/.wren/b.json'],
    notes: ['restart Wren', 'second note'],
    red: ['~/.wren/c.json left alone: holds comments', '~/.wren/d.json left alone: not writable'],
    pre: ['"halvern": {}'],
  });
  assert.deepEqual(cells[1], { parts: ['nothing written'], code: [], notes: [], red: [], pre: [] });
  assert.equal(await p.page.locator('table.conn td.wrote').nth(1).textContent(), 'nothing written');
});

test('code in the detail cell wraps between words and after slashes, not inside a name', async (t) => {
  const { sd, p } = await pageOn(t, env, 'demo');
  const cell = await p.page.evaluate(() => {
    const td = document.querySelector('table.conn tr[data-kind="wren"] td.wrote');
    // The pieces of each word (a slash ends a piece) that the layout spread over two lines.
    const split = (el) => {
      const chars = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.length; i++) chars.push([n, i]);
      }
      const text = chars.map(([n, i]) => n.data[i]).join('');
      const found = [];
      for (const m of text.matchAll(/[^\s/]+\/?/g)) {
        const range = document.createRange();
        range.setStart(...chars[m.index]);
        const [last, at] = chars[m.index + m[0].length - 1];
        range.setEnd(last, at + 1);
        if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) found.push(m[0]);
      }
      return found;
    };
    return {
      width: td.getBoundingClientRect().width,
      pre: td.querySelector('pre').textContent,
      preLines: Math.round(td.querySelector('pre').getBoundingClientRect().height / 17),
      split: [...td.querySelectorAll('code, pre')].flatMap(split),
    };
  });
  const entry = sd.model().plans.wren.skipped[0].entry;
  assert.equal(cell.pre, entry);
  // The entry is too long for the cell, so it does wrap, at spaces only.
  assert.ok(cell.preLines > 1 && cell.width < 400, JSON.stringify(cell));
  assert.deepEqual(cell.split, []);
});

test('a daemon without connection reports, an unreadable report and a report without rows', async (t) => {
  const { sd, page } = await pageOn(t, env, 'enrolled', { connect: null });
  assert.deepEqual(await panelText(page), ['this daemon does not report harness connections; upgrade it below.']);
  assert.equal(await page.locator('table.conn').count(), 0);
  assert.equal(await page.locator('#auto').count(), 0);

  sd.script({ path: '/api/connect', method: 'GET', status: 200, body: 'not json' });
  await tick(page);
  assert.deepEqual(await panelText(page), [LEAD, AUTO]);
  assert.deepEqual(await connectRows(page), [['', 'no harness found on this machine yet']]);
  assert.equal(await page.locator('#auto').isChecked(), false);

  sd.unscript();
  sd.setModel({ connect: { auto: true } });
  await tick(page);
  assert.deepEqual(await connectRows(page), [['', 'no harness found on this machine yet']]);
  assert.equal(await page.locator('#auto').isChecked(), true);
});

test('preview text of a dry-run reply', async (t) => {
  const { p } = await pageOn(t, env, 'enrolled');
  const cases = [
    [['x', {}], 'x: would write, as ?'],
    [['x', { name: '' }], 'x: would write, as ?'],
    [['tern', { name: 'tern@box', diff: [['~/.t/a.json', '{\n  "a": 1\n}\n']], skipped: [] }],
      'tern: would write, as tern@box\n--- ~/.t/a.json\n{\n  "a": 1\n}\n'],
    [['x', { name: 'n', diff: [['a', 'A'], ['b', 'B']] }], 'x: would write, as n\n--- a\nA\n--- b\nB'],
    [['x', { name: 'n', skipped: [{ path: 'p', reason: 'r' }] }], 'x: would write, as n\n!! p will not be touched: r'],
    [['x', { skipped: [{ path: 'p', reason: 'r', entry: 'E\nF' }, { path: 'q', reason: 's' }] }],
      'x: would write, as ?\n!! p will not be touched: r\n   add by hand:\nE\nF\n!! q will not be touched: s'],
    [['x', { name: 'n', diff: [['a', 'A']], skipped: [{ path: 'p', reason: 'r', entry: '' }] }],
      'x: would write, as n\n--- a\nA\n!! p will not be touched: r\n   add by hand:\n'],
  ];
  for (const [args, expected] of cases) {
    assert.equal(await p.page.evaluate((a) => previewText(...a), args), expected, JSON.stringify(args));
  }
});

async function confirmRow(page) {
  return page.evaluate(() => {
    const tr = document.querySelector('table.conn tr.confirm');
    if (!tr) return null;
    return {
      after: tr.previousElementSibling.dataset.kind,
      colspan: tr.cells[0].colSpan,
      pre: tr.querySelector('pre').textContent,
      line: tr.querySelector('.actions').textContent,
      write: [document.getElementById('cwrite').textContent, document.getElementById('cwrite').className],
      cancel: [document.getElementById('ccancel').textContent, document.getElementById('ccancel').className],
    };
  });
}

const connectButton = (page, kind) => page.locator(`table.conn button[data-kind="${kind}"]`);

test('Connect previews, Write them writes, Cancel closes, and another Connect replaces it', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  sd.clearRequests();
  await connectButton(page, 'wren').click();
  await until(() => confirmRow(page), { what: 'confirmation' });
  const plan = sd.model().plans.wren;
  const expected = await page.evaluate((pl) => previewText('wren', { name: 'wren@studio-mac', ...pl }), plan);
  assert.ok(expected.includes('   add by hand:\n'));
  assert.deepEqual(await confirmRow(page), {
    after: 'wren',
    colspan: 4,
    pre: expected,
    line: 'Write these files for wren? Write themCancel',
    write: ['Write them', 'primary'],
    cancel: ['Cancel', ''],
  });
  assert.deepEqual((await pageState(page)).pending, { kind: 'wren', text: expected });

  await page.click('#cwrite');
  await until(async () => (await confirmRow(page)) === null, { what: 'confirmation closed' });
  await settle(page);
  const posts = apiRequests(sd, 'POST').map((r) => [r.path, r.body]);
  assert.deepEqual(posts, [['/api/connect/wren', '{"dry_run":true}'], ['/api/connect/wren', '{"dry_run":false}']]);
  assert.equal((await pageState(page)).pending, null);
  const wren = (await connectRows(page)).find((r) => r[2] === 'wren');
  assert.equal(wren[3], 'connected');
  assert.deepEqual(wren[5], ['Disconnect', '', 'wren']);

  await connectButton(page, 'tern').click();
  await until(async () => (await confirmRow(page))?.after === 'tern', { what: 'tern confirmation' });
  await connectButton(page, 'marlin').click();
  await until(async () => (await confirmRow(page))?.after === 'marlin', { what: 'marlin confirmation' });
  assert.equal(await page.locator('tr.confirm').count(), 1);
  sd.clearRequests();
  await page.click('#ccancel');
  await until(async () => (await confirmRow(page)) === null, { what: 'confirmation cancelled' });
  assert.equal((await pageState(page)).pending, null);
  assert.deepEqual(apiRequests(sd, 'POST'), []);
});

test('a double click on Write them writes once', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  await connectButton(page, 'wren').click();
  await until(async () => (await confirmRow(page))?.after === 'wren', { what: 'confirmation' });
  await settle(page);
  sd.clearRequests();
  await page.dblclick('#cwrite');
  await refreshedAfterPost(page, sd, 1);
  assert.deepEqual(apiRequests(sd, 'POST').map((r) => [r.path, r.body]), [['/api/connect/wren', '{"dry_run":false}']]);
});

test('a dry run for a harness that is not installed, and a failing dry run', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  sd.script({ path: '/api/connect/tern', method: 'POST', json: { detected: false, diff: [], skipped: [] }, times: 1 });
  await connectButton(page, 'tern').click();
  await page.locator('.banner').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.banner .msg').textContent(), 'tern: not installed on this machine; nothing to do');
  assert.equal(await confirmRow(page), null);

  await connectButton(page, 'wren').click();
  await until(async () => (await confirmRow(page))?.after === 'wren', { what: 'wren confirmation' });
  assert.equal(await page.locator('.banner').count(), 0);
  sd.script({ path: '/api/connect/tern', method: 'POST', status: 500, json: { error: 'plan failed' }, times: 1 });
  await connectButton(page, 'tern').click();
  await page.locator('.banner').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.banner .msg').textContent(), 'plan failed');
  assert.equal((await confirmRow(page))?.after, 'wren');
});

test('the automatic switch and Disconnect post their requests and redraw', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  sd.clearRequests();
  await page.click('#auto');
  await refreshedAfterPost(page, sd, 1);
  assert.deepEqual(apiRequests(sd, 'POST').map((r) => [r.path, r.body]), [['/api/connect/auto', '{"auto":false}']]);
  assert.equal(await page.locator('#auto').isChecked(), false);
  assert.equal(sd.model().connect.auto, false);

  sd.script({ path: '/api/connect/auto', method: 'POST', status: 500, times: 1 });
  await page.click('#auto');
  await page.locator('.banner').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.banner .msg').textContent(), '500 Internal Server Error');
  assert.equal(await page.locator('#auto').isChecked(), false);

  sd.clearRequests();
  await connectButton(page, 'quill').click();
  await until(async () => (await connectRows(page)).find((r) => r[2] === 'quill')[3] === 'disconnected', { what: 'disconnected' });
  assert.deepEqual(apiRequests(sd, 'POST').map((r) => [r.path, r.body]), [['/api/disconnect/quill', '{}']]);
  assert.equal(await page.locator('.banner').count(), 0);
});

test('Connect and Disconnect are disabled while their request runs', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  for (const [kind, path] of [['tern', '/api/connect/tern'], ['quill', '/api/disconnect/quill']]) {
    sd.script({ path, method: 'POST', hang: true, times: 1 });
    await connectButton(page, kind).click();
    await until(() => apiRequests(sd, 'POST').some((r) => r.path === path), { what: path });
    assert.equal(await connectButton(page, kind).isDisabled(), true, kind);
    assert.equal(await connectButton(page, 'marlin').isEnabled(), true, kind);
    // Once the request gives up, the redraw brings the button back.
    await page.clock.runFor(30_000);
    await page.locator('.banner').waitFor({ state: 'attached' });
    await settle(page);
    assert.equal(await connectButton(page, kind).isEnabled(), true, kind);
  }
});

test('Disconnect redraws at once, also while another row has its confirmation open', async (t) => {
  const { page } = await pageOn(t, env, 'demo');
  await connectButton(page, 'tern').click();
  await until(async () => (await confirmRow(page))?.after === 'tern', { what: 'confirmation' });
  await settle(page);
  await connectButton(page, 'quill').click();
  await until(async () => (await connectRows(page)).find((r) => r[2] === 'quill')[3] === 'disconnected', { what: 'disconnected' });
  assert.equal((await confirmRow(page))?.after, 'tern');
});

test('Write them clears the message of an earlier failure', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  await connectButton(page, 'tern').click();
  await until(async () => (await confirmRow(page))?.after === 'tern', { what: 'confirmation' });
  sd.script({ path: '/api/connect/auto', method: 'POST', status: 500, json: { error: 'switch refused' }, times: 1 });
  await page.click('#auto');
  await page.locator('.banner').waitFor({ state: 'attached' });
  assert.equal((await confirmRow(page))?.after, 'tern');
  await settle(page);
  sd.clearRequests();
  await page.click('#cwrite');
  await refreshedAfterPost(page, sd, 1);
  assert.equal(await page.locator('.banner').count(), 0);
});

test('an open confirmation holds timed redraws back but not forced ones', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  await connectButton(page, 'tern').click();
  await until(async () => (await confirmRow(page))?.after === 'tern', { what: 'confirmation' });
  await settle(page);
  sd.setModel({ harnesses: [...sd.model().harnesses, { name: 'newcomer', last_seen_ago: 1 }] });
  sd.clearRequests();
  await tick(page);
  assert.deepEqual(apiRequests(sd, 'GET').map((r) => r.path), ['/api/state', '/api/harnesses', '/api/connect']);
  assert.equal(await page.locator('tr[data-name="newcomer"]').count(), 0);
  assert.equal((await confirmRow(page))?.after, 'tern');
  // A forced refresh from another control redraws and keeps the confirmation.
  await page.click('#auto');
  await page.locator('tr[data-name="newcomer"]').waitFor({ state: 'attached' });
  assert.equal((await confirmRow(page))?.after, 'tern');
});

test('a Connect pressed during a timed refresh still shows its confirmation', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  sd.clearRequests();
  sd.script({ path: '/api/connect', method: 'GET', delay_ms: 1500, json: sd.model().connect, times: 1 });
  await page.clock.runFor(3000);
  await until(() => apiRequests(sd, 'GET').some((r) => r.path === '/api/connect'), { what: 'slow timed refresh' });
  assert.equal((await pageState(page)).busy, true);
  await connectButton(page, 'tern').click();
  await until(async () => (await confirmRow(page))?.after === 'tern', { what: 'confirmation without another tick' });
  await settle(page);
  assert.equal(apiRequests(sd, 'GET').filter((r) => r.path === '/api/state').length, 2);
});

test('Write them writes the harness of the preview on screen, not a newer pending one', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  await connectButton(page, 'wren').click();
  await until(async () => (await confirmRow(page))?.after === 'wren', { what: 'wren confirmation' });
  // A slow state reply holds back the redraw that would show tern's preview.
  sd.script({ path: '/api/state', method: 'GET', delay_ms: 1500, json: sd.model().state, times: 1 });
  await connectButton(page, 'tern').click();
  await until(() => pageState(page).then((s) => s.pending?.kind === 'tern'), { what: 'tern pending' });
  assert.equal((await confirmRow(page))?.after, 'wren');
  sd.clearRequests();
  await page.click('#cwrite');
  await until(() => apiRequests(sd, 'POST').length === 1, { what: 'the write' });
  assert.deepEqual(apiRequests(sd, 'POST').map((r) => [r.path, r.body]), [['/api/connect/wren', '{"dry_run":false}']]);
});

test('a confirmation whose row is gone is dropped, so timed redraws go on', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  const base = sd.model().connect;
  const hideTern = base.harnesses.map((r) => (r.kind === 'tern' ? { ...r, detected: false, state: 'new' } : r));
  const cases = [
    ['the row is hidden', { connect: { ...base, harnesses: hideTern } }],
    ['the row is gone', { connect: { ...base, harnesses: base.harnesses.filter((r) => r.kind !== 'tern') } }],
    ['the report is gone', { connect: null }],
  ];
  for (const [what, change] of cases) {
    sd.setModel({ connect: base, harnesses: [] });
    await tick(page);
    await connectButton(page, 'tern').click();
    await until(async () => (await confirmRow(page))?.after === 'tern', { what: 'confirmation' });
    await settle(page);
    sd.setModel({ ...change, harnesses: [{ name: 'newcomer', last_seen_ago: 1 }] });
    await tick(page);
    assert.equal((await pageState(page)).pending, null, what);
    assert.equal(await page.locator('tr[data-name="newcomer"]').count(), 1, what);
    assert.equal(await confirmRow(page), null, what);
  }
});

test('kinds are percent-encoded as one path segment', async (t) => {
  const kind = "we ird/ü'()*!~-_.x#?%";
  const { sd, page } = await pageOn(t, env, 'enrolled', {
    connect: {
      auto: true,
      harnesses: [
        { kind, display: 'Odd', state: 'new', detected: true },
        { kind: `${kind}2`, display: 'Odd 2', state: 'connected', detected: true },
      ],
    },
  });
  sd.clearRequests();
  await page.locator('table.conn button').first().click();
  await until(async () => (await confirmRow(page))?.after === kind, { what: 'confirmation' });
  assert.equal((await confirmRow(page)).line, `Write these files for ${kind}? Write themCancel`);
  await page.click('#cwrite');
  await refreshedAfterPost(page, sd, 2);
  await page.locator('table.conn button', { hasText: 'Disconnect' }).last().click();
  await until(() => apiRequests(sd, 'POST').length === 3, { what: 'disconnect' });
  const enc = "we%20ird%2F%C3%BC'()*!~-_.x%23%3F%25";
  assert.deepEqual(apiRequests(sd, 'POST').map((r) => r.path), [
    `/api/connect/${enc}`,
    `/api/connect/${enc}`,
    `/api/disconnect/${enc}2`,
  ]);
});
