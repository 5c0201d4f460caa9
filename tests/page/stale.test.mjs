// Nothing of a daemon that stopped stays on the page: not its name and version in the header, not
// the output of a command run for it, not a preview of its files.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, openPage, pageOn, tick, until, text, defaultCommand, deferred, appInfoLoaded, pageState,
} from './helpers.mjs';

const env = usePageSuite();

const stop = (sd) => sd.script({ path: '/api/state', status: 503, json: { error: 'stopping' } });
const out = (page) => page.evaluate(() => {
  const el = document.getElementById('out');
  return el && !el.hidden ? el.textContent : null;
});

test('the waiting card names no daemon in the header, and shows no output of the one before', async (t) => {
  let gate = deferred();
  const sd = await daemon(t, 'enrolled');
  const p = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => (name === 'upgrade_daemon' || name === 'restart_daemon' ? gate.promise : defaultCommand(name, args)),
  });
  const { page } = p;
  await appInfoLoaded(page);
  await tick(page);
  assert.equal(await text(page, 'head'), 'devbox · relay.halvern.dev · app v0.2.0 · daemon v0.4.3');
  await page.click('#upgrade');
  gate.resolve('halvern is up to date (v0.4.3)');
  await until(async () => (await out(page)) === 'halvern is up to date (v0.4.3)', { what: 'upgrade output' });

  stop(sd);
  await tick(page);
  assert.equal(await page.locator('#status').count(), 1);
  assert.equal(await text(page, 'head'), 'this machine');
  assert.equal(await out(page), null);

  // Another daemon answers at the address.
  sd.unscript();
  sd.setModel({ state: { ...sd.model().state, machine: { name: 'other-box', relay_url: 'https://relay.example' }, version: '0.5.0' } });
  await tick(page);
  assert.equal(await text(page, 'head'), 'other-box · relay.example · app v0.2.0 · daemon v0.5.0');
  assert.equal(await out(page), null);

  // A command that ends after the page turned to another daemon is news of the person's last
  // action: it shows where the page is now.
  gate = deferred();
  await page.click('#upgrade');
  stop(sd);
  await tick(page);
  sd.unscript();
  await tick(page);
  assert.equal(await page.locator('#upgrade').isDisabled(), true);
  gate.reject('upgrade: network unreachable');
  await until(async () => (await out(page)) === 'upgrade: network unreachable', { what: 'the late output' });
});

test('a preview open when the daemon stopped does not keep the page on the waiting card', async (t) => {
  const sd = await daemon(t, 'demo');
  const { page } = await openPage(t, env, { daemon: sd.url });
  await page.click('table.conn button[data-kind="tern"]');
  await page.locator('tr.confirm').waitFor();
  stop(sd);
  await tick(page);
  assert.equal(await page.locator('#status').count(), 1);
  assert.equal((await pageState(page)).pending, null);
  sd.unscript();
  await tick(page);
  assert.equal(await page.locator('#status').count(), 0);
  assert.equal(await page.locator('table.conn').count(), 1);
  assert.equal(await page.locator('tr.confirm').count(), 0);
});

test('a failure met with the daemon before does not come back when a daemon answers again', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  sd.script({ path: '/api/harnesses/quill/stop', method: 'POST', status: 500, json: { error: 'quill is stuck' }, times: 1 });
  await page.click('table.run button[data-name="quill"]');
  const message = () => page.evaluate(() => document.querySelector('#main .banner .msg')?.textContent ?? null);
  await until(async () => (await message()) === 'quill is stuck', { what: 'the banner' });

  stop(sd);
  await tick(page);
  assert.equal(await page.locator('#status').count(), 1);
  sd.unscript();
  await tick(page);
  assert.equal(await page.locator('table.run').count(), 1, 'the machine view is back');
  assert.equal(await page.locator('.banner').count(), 0);
});
