// The waiting card: what it says while nothing answers, the count of failed checks, the way back
// and forth to the machine view, and the install of a carried daemon through the bridge.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, deadAddress, openPage, tick, settle, until, text, defaultCommand, deferred, closeAfter,
  pageOn,
} from './helpers.mjs';

const env = usePageSuite();

test('waiting card without a daemon counts its checks; no bridge means manual instructions', async (t) => {
  const addr = await deadAddress();
  const p = await openPage(t, env, { daemon: addr });
  const { page } = p;
  assert.equal(await page.locator('h2').first().textContent(), 'Waiting for the Halvern daemon');
  assert.equal(
    await page.locator('#main p').first().textContent(),
    `Nothing is answering at ${addr} yet. not running (checked 1 time)`,
  );
  assert.equal(await page.locator('#main code').first().textContent(), addr);
  await tick(page);
  assert.equal(await text(page, 'status'), 'not running (checked 2 times)');
  await tick(page);
  assert.equal(await text(page, 'status'), 'not running (checked 3 times)');

  assert.equal(await page.locator('#bundled').isHidden(), true);
  assert.equal(await page.locator('#out').isHidden(), true);
  assert.equal(await text(page, 'manual'), 'The daemon is a separate install. On macOS or Linux:');
  assert.equal(await text(page, 'manualcmd'), 'scripts/install.sh --from-release\nhalvern service install');
  assert.equal(await page.locator('#manualcmd').isVisible(), true);
  assert.equal(await page.title(), 'Halvern');
  assert.equal(await text(page, 'head'), 'this machine');

  const failures = await page.evaluate(async () => {
    const out = [];
    for (const name of ['app_info', 'install_daemon', 'open_url']) {
      out.push(await call(name, {}).then(() => 'resolved', (e) => e));
    }
    return out;
  });
  assert.deepEqual(failures, Array(3).fill('not running inside the app'));
  assert.deepEqual(p.errors, []);
});

test('the daemon address comes from the query as the browser parses it', async (t) => {
  const cases = [
    ['', 'http://127.0.0.1:7777'],
    ['?daemon=http://127.0.0.1:1', 'http://127.0.0.1:1'],
    ['?daemon=http://127.0.0.1:1/a+b%20c&daemon=second', 'http://127.0.0.1:1/a b c'],
    ['?other=1&daemon=http%3A%2F%2F127.0.0.1%3A2', 'http://127.0.0.1:2'],
  ];
  const context = await env.browser.newContext();
  closeAfter(t, () => context.close());
  const page = await context.newPage();
  const seen = [];
  // Nothing of the machine's own may answer on the default port during the test.
  await page.route(/^http:\/\/127\.0\.0\.1:(7777|1|2)\//, (route) => {
    seen.push(route.request().url());
    return route.abort();
  });
  for (const [query, expected] of cases) {
    seen.length = 0;
    await page.goto(env.server.url + query);
    await settle(page);
    assert.equal(await page.evaluate(() => daemon), expected, query);
    assert.equal(await page.locator('#main code').first().textContent(), expected, query);
    assert.equal(seen[0], new URL(expected + '/api/state').href, query);
  }
});

test('the count of failed checks continues after the daemon answered and stopped again', async (t) => {
  const { sd, page } = await pageOn(t, env, 'enrolled');
  await page.locator('#account').waitFor();
  sd.script({ path: '/api/state', status: 503, json: { error: 'stopping' } });
  await tick(page);
  assert.equal(await text(page, 'status'), 'not running (checked 1 time)');
  assert.equal(await page.locator('#account').count(), 0);
  sd.unscript();
  await tick(page);
  assert.equal(await page.locator('#account').count(), 1);
  assert.equal(await page.locator('#status').count(), 0);
  await sd.close();
  await tick(page);
  assert.equal(await text(page, 'status'), 'not running (checked 2 times)');
  await tick(page);
  assert.equal(await text(page, 'status'), 'not running (checked 3 times)');
});

test('a bridge that does not carry the daemon, or fails to say, leaves the manual instructions', async (t) => {
  const addr = await deadAddress();
  for (const answer of [false, 'fails']) {
    const p = await openPage(t, env, {
      daemon: addr,
      bridge: (name, args) => {
        if (name === 'daemon_bundled' && answer === 'fails') throw 'no';
        return defaultCommand(name, args);
      },
    });
    await until(() => p.calls.some((c) => c.name === 'daemon_bundled'), { what: 'daemon_bundled' });
    await settle(p.page);
    assert.equal(await p.page.locator('#bundled').isHidden(), true);
    assert.equal(await p.page.locator('#manual').isVisible(), true);
    assert.equal(await p.page.locator('#manualcmd').isVisible(), true);
  }
});

async function bundledPage(t, install) {
  const addr = await deadAddress();
  const p = await openPage(t, env, {
    daemon: addr,
    bridge: (name, args) => {
      if (name === 'daemon_bundled') return true;
      if (name === 'install_daemon') return install(args);
      return defaultCommand(name, args);
    },
  });
  await p.page.locator('#install').waitFor();
  return p;
}

test('install: the port field is read as its leading integer', async (t) => {
  const cases = [
    ['8080abc', 8080],
    ['', null],
    ['  7001', 7001],
    ['+42', 42],
    ['-1', -1],
    ['0', 0],
    ['abc', null],
  ];
  const p = await bundledPage(t, (args) => {
    throw `refused ${JSON.stringify(args)}`;
  });
  const { page } = p;
  assert.equal(await page.locator('#manual').isHidden(), true);
  assert.equal(await page.locator('#manualcmd').isHidden(), true);
  // The words and the controls of the line are laid out by style, with no space of their own.
  assert.equal(await text(page, 'bundled'), 'This app carries the daemon. Install and start the daemonon port ');
  const port = page.locator('#port');
  assert.deepEqual(
    [await port.getAttribute('placeholder'), await port.getAttribute('type'), await port.getAttribute('inputmode')],
    ['7777', 'text', 'numeric'],
  );
  for (const [i, [field, port]] of cases.entries()) {
    // Typed as a person would, paste-like texts included.
    await page.fill('#port', '');
    if (field) await page.keyboard.insertText(field);
    await page.click('#install');
    await until(() => p.calls.filter((c) => c.name === 'install_daemon').length === i + 1, { what: 'install call' });
    await until(async () => await page.locator('#install').isEnabled(), { what: 'button enabled again' });
    const last = p.calls.filter((c) => c.name === 'install_daemon').at(-1);
    assert.deepEqual(last.args, { port }, `field ${JSON.stringify(field)}`);
    assert.equal(await text(page, 'out'), `install failed: refused ${JSON.stringify({ port })}`);
  }
});

test('install: busy while it runs, a rejection is shown and the button comes back', async (t) => {
  const gate = deferred();
  const p = await bundledPage(t, () => gate.promise);
  const { page } = p;
  await page.fill('#port', '-1');
  await page.click('#install');
  await until(() => p.calls.some((c) => c.name === 'install_daemon'), { what: 'install call' });
  assert.deepEqual(p.calls.find((c) => c.name === 'install_daemon').args, { port: -1 });
  assert.equal(await text(page, 'install'), 'Installing…');
  assert.equal(await page.locator('#install').isDisabled(), true);
  assert.equal(await page.locator('#out').isHidden(), false);
  // Failed checks meanwhile only touch the status line.
  await tick(page);
  assert.equal(await text(page, 'install'), 'Installing…');
  assert.equal(await text(page, 'status'), 'not running (checked 2 times)');

  const reason = 'invalid args `port` for command `install_daemon`: invalid value: integer `-1`';
  gate.reject(reason);
  await until(async () => (await text(page, 'out')) === 'install failed: ' + reason, { what: 'failure text' });
  assert.equal(await page.locator('#install').isEnabled(), true);
  assert.equal(await text(page, 'install'), 'Install and start the daemon');
});

test('install output stays on the card until the daemon answers; the machine view that replaces the card starts without it', async (t) => {
  const sd = await daemon(t, 'enrolled');
  const addr = sd.url;
  sd.script({ path: '/api/state', status: 502 });
  const p = await openPage(t, env, {
    daemon: addr,
    bridge: (name, args) => {
      if (name === 'daemon_bundled') return true;
      if (name === 'install_daemon') return 'service installed on port 7777';
      return defaultCommand(name, args);
    },
  });
  const { page } = p;
  await page.locator('#install').waitFor();
  await page.click('#install');
  await until(async () => (await text(page, 'out')) === 'service installed on port 7777', { what: 'output' });
  assert.equal(await page.locator('#install').isDisabled(), true);
  await tick(page);
  assert.equal(await text(page, 'out'), 'service installed on port 7777');
  assert.equal(await text(page, 'status'), 'not running (checked 2 times)');
  sd.unscript();
  await tick(page);
  assert.equal(await page.locator('h2').first().textContent(), 'This machine');
  assert.equal(await text(page, 'out'), '');
  assert.equal(await page.locator('#out').isHidden(), true);
});

test('a daemon that answers replaces the waiting card also while the port field has the keyboard', async (t) => {
  const sd = await daemon(t, 'enrolled');
  sd.script({ path: '/api/state', status: 502 });
  const { page } = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => (name === 'daemon_bundled' ? true : defaultCommand(name, args)),
  });
  await page.locator('#port').waitFor();
  await page.click('#port');
  await page.keyboard.type('80');
  await tick(page);
  // Typing holds the card as it is while nothing answers...
  assert.equal(await page.locator('#port').inputValue(), '80');
  // ...but a port for an install is of no use once a daemon answers.
  sd.unscript();
  await tick(page);
  assert.equal(await page.locator('h2').first().textContent(), 'This machine');
});
