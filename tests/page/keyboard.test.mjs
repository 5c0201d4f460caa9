// The Connect preview by keyboard: Connect brings its buttons into view with the focus on Write
// them; Escape closes it as Cancel does; the focus goes back to the row it came from; redraws
// leave the focus where it is.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, pageOn, tick, settle, until, pageState } from './helpers.mjs';

const env = usePageSuite();

/// The focused control ("id" or the harness its button is for) and whether it lies in the view
/// below the sticky header.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const r = el.getBoundingClientRect();
    const head = document.querySelector('header').getBoundingClientRect();
    return {
      key: el.id || (el.dataset.kind !== undefined ? `${el.textContent} ${el.dataset.kind}` : el.tagName),
      inView: r.top >= head.bottom - 0.5 && r.bottom <= innerHeight + 0.5,
    };
  });
}

const connectButton = (kind) => `table.conn button[data-kind="${kind}"]`;

/// Presses a control by mouse or by keyboard (focused, then Enter).
async function press(page, selector, how) {
  if (how === 'mouse') return page.click(selector);
  await page.focus(selector);
  return page.keyboard.press('Enter');
}

test('Connect puts the focus on Write them in view; Escape, Cancel and Write them give it back to the row', async (t) => {
  const { page } = await pageOn(t, env, 'demo');
  await page.setViewportSize({ width: 1100, height: 420 });
  const cases = [
    // [how Connect is pressed, how the preview is closed, the row's button afterwards]
    ['keyboard', 'Escape', 'Connect tern'],
    ['mouse', 'Escape', 'Connect tern'],
    ['mouse', 'click Cancel', 'Connect tern'],
    ['keyboard', 'Tab, Enter on Cancel', 'Connect tern'],
    ['keyboard', 'Enter on Write them', 'Disconnect tern'],
  ];
  for (const [how, close, back] of cases) {
    const what = `${how}, ${close}`;
    // The row sits at the bottom of the view, so the preview opens below it.
    await page.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'end' }), connectButton('tern'));
    await press(page, connectButton('tern'), how);
    await until(async () => (await focused(page)).key === 'cwrite', { what });
    await settle(page);
    assert.deepEqual(await focused(page), { key: 'cwrite', inView: true }, what);
    assert.equal(await page.locator('#ccancel').evaluate((el) => el.getBoundingClientRect().bottom <= innerHeight), true, what);

    if (close === 'Escape') await page.keyboard.press('Escape');
    if (close === 'click Cancel') await page.click('#ccancel');
    if (close === 'Tab, Enter on Cancel') {
      await page.keyboard.press('Tab');
      assert.equal((await focused(page)).key, 'ccancel', what);
      await page.keyboard.press('Enter');
    }
    if (close === 'Enter on Write them') await page.keyboard.press('Enter');
    await until(async () => (await focused(page)).key === back, { what: `${what}: back` });
    await settle(page);
    assert.equal(await page.locator('tr.confirm').count(), 0, what);
    assert.equal((await pageState(page)).pending, null, what);
    assert.deepEqual(await focused(page), { key: back, inView: true }, what);
  }
});

test('when the row lost its button, the focus goes to the nearest row that has one', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  await press(page, connectButton('tern'), 'keyboard');
  await until(async () => (await focused(page)).key === 'cwrite', { what: 'preview' });
  await settle(page);
  // The daemon no longer finds tern: its row stays, without a button. The rows above and below
  // (quill, marlin) are as near; the one below took its place.
  sd.setModel({ connect: { ...sd.model().connect, harnesses: sd.model().connect.harnesses.map((r) => (r.kind === 'tern' ? { ...r, detected: false, state: 'declined' } : r)) } });
  await tick(page);
  await page.keyboard.press('Escape');
  await until(async () => (await focused(page)).key === 'Connect marlin', { what: 'nearest row' });
});

test('Escape with no preview open does nothing, and the focus stays', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  await page.focus('table.run button[data-name="tern"]');
  sd.clearRequests();
  await page.keyboard.press('Escape');
  await tick(page);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'tern');
});

test('timed redraws leave the focus on the banner\'s controls', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  sd.script({ path: '/api/harnesses/quill/stop', method: 'POST', status: 500, json: { error: 'first\nsecond' }, times: 1 });
  await page.click('table.run button[data-name="quill"]');
  await page.locator('.banner details').waitFor();
  for (const selector of ['.banner summary', '#dismiss']) {
    await page.focus(selector);
    // The page changes under it.
    sd.setModel({ harnesses: [...sd.model().harnesses, { name: `new ${selector}`, last_seen_ago: 1 }] });
    await tick(page);
    assert.equal(await page.locator(`tr[data-name="new ${selector}"]`).count(), 1);
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), selector), true, selector);
  }
});
