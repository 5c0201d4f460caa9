// A failed action as the person meets it: the banner comes into view wherever they acted, names the
// action, keeps a long message's lines, and can be put away; a failed daemon command reads as a
// failure, and one that fails again is seen to have run.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, openPage, pageOn, tick, settle, until, text, defaultCommand, deferred, appInfoLoaded,
} from './helpers.mjs';

const env = usePageSuite();

/// The banner as shown: its title, its first line, whether the rest is folded away, and whether
/// the whole of it lies in the view below the sticky header.
function bannerShown(page) {
  return page.evaluate(() => {
    const b = document.querySelector('#main .banner');
    if (!b) return null;
    const r = b.getBoundingClientRect();
    const head = document.querySelector('header').getBoundingClientRect();
    return {
      what: b.querySelector('.what')?.textContent ?? null,
      msg: b.querySelector('.msg')?.textContent ?? null,
      inView: r.top >= head.bottom - 0.5 && r.bottom <= innerHeight + 0.5,
    };
  });
}

/// Scrolls until `selector` sits just below the sticky header, so that the top of the page, where
/// the banner goes, is out of view.
async function scrollTo(page, selector) {
  const top = await page.evaluate((sel) => {
    const head = document.querySelector('header').getBoundingClientRect().bottom;
    scrollBy(0, document.querySelector(sel).getBoundingClientRect().top - head - 8);
    return document.querySelector('#main > *').getBoundingClientRect().top - document.querySelector('header').getBoundingClientRect().bottom;
  }, selector);
  assert.ok(top < 0, `${selector} is low enough on the page for the test to mean something (${top})`);
}

const focusedKey = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el.id || (el.dataset.kind ?? el.dataset.name ?? el.tagName);
});

test('a failed action is brought into view wherever the person acted, says which it was, and can be put away', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  // A short window, so that the banner's place at the top is out of view from every control.
  await page.setViewportSize({ width: 1100, height: 300 });
  const cases = [
    // [what the person does, the control, the request that fails, the banner's title, where the focus goes back]
    ['Connect', 'table.conn button[data-kind="tern"]', '/api/connect/tern', 'Connect failed for tern', 'tern'],
    ['Disconnect', 'table.conn button[data-kind="quill"]', '/api/disconnect/quill', 'Disconnect failed for quill', 'quill'],
    ['the switch', '#auto', '/api/connect/auto', 'Turning automatic connect off failed', 'auto'],
    ['Launch', 'table.run button[data-name="tern"]', '/api/harnesses/tern/launch', 'Launch failed for tern', 'tern'],
    ['Stop', 'table.run button[data-name="quill"]', '/api/harnesses/quill/stop', 'Stop failed for quill', 'quill'],
    ['Write them', '#cwrite', '/api/connect/wren', 'Writing the files failed for wren', null],
  ];
  for (const [what, control, path, title, back] of cases) {
    if (what === 'Write them') {
      await page.click('table.conn button[data-kind="wren"]');
      await page.locator('#cwrite').waitFor();
      await settle(page);
    }
    await scrollTo(page, control);
    sd.script({ path, method: 'POST', status: 500, json: { error: `${what} went wrong` }, times: 1 });
    await page.click(control);
    await until(async () => (await bannerShown(page))?.msg === `${what} went wrong`, { what });
    assert.deepEqual(await bannerShown(page), { what: title, msg: `${what} went wrong`, inView: true }, what);
    // It stays at timed redraws, in place.
    await tick(page);
    assert.equal((await bannerShown(page))?.what, title, what);

    // Dismiss counts as the next action: the message is gone for good, and the keyboard is back
    // where the person was.
    await page.click('#dismiss');
    assert.equal(await page.locator('.banner').count(), 0, what);
    if (back) assert.equal(await focusedKey(page), back, what);
    await tick(page);
    assert.equal(await page.locator('.banner').count(), 0, what);
    assert.equal(await page.evaluate(() => lastError), '', what);
  }

  // A sign-in of a machine not enrolled.
  sd.setModel({ state: { enrolled: false, machine: null, link: null, version: '0.4.3' } });
  await tick(page);
  sd.script({ path: '/api/login', method: 'POST', status: 502, json: { error: 'relay unreachable' }, times: 1 });
  await page.click('#signin');
  await until(async () => (await bannerShown(page))?.msg === 'relay unreachable', { what: 'sign-in' });
  assert.deepEqual(await bannerShown(page), { what: 'Sign-in failed', msg: 'relay unreachable', inView: true });
});

test('a failure is drawn at once while a preview holds timed redraws back, and the preview stays', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  await page.click('table.conn button[data-kind="tern"]');
  await page.locator('tr.confirm').waitFor();
  await settle(page);
  sd.script({ path: '/api/harnesses/quill/stop', method: 'POST', status: 409, json: { error: 'quill is busy' }, times: 1 });
  await page.click('table.run button[data-name="quill"]');
  // No timer runs: the redraw comes of the failure itself.
  await until(async () => (await bannerShown(page))?.msg === 'quill is busy', { what: 'banner' });
  assert.equal(await page.locator('tr.confirm').count(), 1);
});

test('a message of several lines shows its first line; the rest is one click away, as written', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  const cases = [
    ['Traceback (most recent call last):\n  File "x.py", line 3, in go\n    run()\nValueError: bad', 'Traceback (most recent call last):', '  File "x.py", line 3, in go\n    run()\nValueError: bad'],
    ['\r\nfirst\r\n\r\nsecond\n', 'first', 'second'],
    ['one line only\n\n', 'one line only', null],
  ];
  for (const [error, first, rest] of cases) {
    sd.script({ path: '/api/harnesses/quill/stop', method: 'POST', status: 500, json: { error }, times: 1 });
    await page.click('table.run button[data-name="quill"]');
    await until(async () => (await bannerShown(page))?.msg === first, { what: first });
    const folded = page.locator('.banner details');
    if (rest === null) {
      assert.equal(await folded.count(), 0);
      continue;
    }
    assert.equal(await folded.locator('pre').isVisible(), false);
    await folded.locator('summary').click();
    assert.equal(await folded.locator('pre').isVisible(), true);
    assert.equal(await folded.locator('pre').textContent(), rest);
    // Each line on a line of its own.
    assert.equal(await folded.locator('pre').evaluate((el) => el.innerText), rest);
    // Opened, it stays open at timed redraws.
    await tick(page);
    assert.equal(await folded.locator('pre').isVisible(), true, first);
  }
});

test('a restart or upgrade that fails reads as a failure, and one that fails again says so', async (t) => {
  let answer = null;
  const sd = await daemon(t, 'old', {
    state: { enrolled: false, machine: null, link: null, version: '0.4.2', login: { status: 'done' } },
  });
  const p = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => (name === 'upgrade_daemon' || name === 'restart_daemon' ? answer(name) : defaultCommand(name, args)),
  });
  const { page } = p;
  await appInfoLoaded(page);
  await tick(page);
  const shown = () => page.evaluate(() => {
    const out = document.getElementById('out');
    const probe = document.createElement('i');
    probe.style.color = 'var(--bad)';
    document.body.append(probe);
    const bad = getComputedStyle(probe).color;
    probe.remove();
    return {
      text: out.textContent,
      failure: getComputedStyle(out).color === bad && getComputedStyle(out).borderTopColor === bad,
      again: document.getElementById('again')?.textContent ?? null,
    };
  });
  const fail = () => Promise.reject('upgrade: network unreachable');
  const cases = [
    // [button, answer, what the block then shows]
    ['upgrade', fail, { text: 'upgrade: network unreachable', failure: true, again: null }],
    ['upgrade', fail, { text: 'upgrade: network unreachable', failure: true, again: 'Failed 2 times in a row.' }],
    ['upgrade', fail, { text: 'upgrade: network unreachable', failure: true, again: 'Failed 3 times in a row.' }],
    // Another command starts its own count.
    ['restart', () => Promise.reject('restart: the port is taken'), { text: 'restart: the port is taken', failure: true, again: null }],
    ['restart', () => Promise.resolve('service restarted'), { text: 'service restarted', failure: false, again: null }],
    ['restart', () => Promise.reject('restart: the port is taken'), { text: 'restart: the port is taken', failure: true, again: null }],
  ];
  let runs = 0;
  for (const [button, reply, want] of cases) {
    const gate = deferred();
    answer = () => gate.promise.then(reply);
    await page.click(`#${button}`);
    runs += 1;
    await until(() => p.calls.filter((c) => c.name !== 'app_info').length === runs, { what: `run ${runs}` });
    gate.resolve();
    // On a time-out the comparison below says what differs.
    await until(async () => JSON.stringify(await shown()) === JSON.stringify(want), { what: `run ${runs}` }).catch(() => {});
    assert.deepEqual(await shown(), want, `run ${runs}`);
    await tick(page);
    assert.deepEqual(await shown(), want, `run ${runs} after a redraw`);
  }
  assert.equal(await text(page, 'out'), 'restart: the port is taken');
});
