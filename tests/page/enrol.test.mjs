// The enrolment card and the header: which case shows for which state, the relay text, the
// sign-in request and the card's buttons.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, daemon, openPage, tick, until, text, apiRequests, defaultCommand, appInfoLoaded, pageOn } from './helpers.mjs';

const env = usePageSuite();

const RELAY = 'https://relay.example';
const enrolled = (extra = {}) => ({
  enrolled: true,
  machine: { name: 'studio', relay_url: RELAY },
  version: '0.4.3',
  ...extra,
});
const fresh = (login) => ({ enrolled: false, machine: null, link: null, version: '0.4.3', ...(login ? { login } : {}) });

function card(page) {
  return page.evaluate(() => {
    const c = document.querySelector('#main .card:not(.banner)');
    return {
      heading: c.querySelector('h2').textContent,
      paragraphs: [...c.querySelectorAll('p')].map((p) => p.textContent),
      bold: [...c.querySelectorAll('b')].map((b) => b.textContent),
      errors: [...c.querySelectorAll('.bad')].map((p) => p.textContent),
      buttons: [...c.querySelectorAll('button')].map((b) => [b.id, b.textContent, b.className]),
    };
  });
}

const ENROLLED_BUTTONS = [
  ['account', 'Open the account view', 'primary'],
  ['browser', 'Open in your browser', ''],
];
const SIGNIN_BUTTONS = [['signin', 'Sign in', 'primary']];
const NOT_ENROLLED = 'Sign in with your Halvern account to enrol it; there is nothing to paste.';

test('the enrolment card shows the first matching case', async (t) => {
  const cases = [
    {
      what: 'enrolled, linked, two names refused',
      state: enrolled({ link: { connected: true, refused: [['night shift', 'taken'], ['a&b', 'reserved']] } }),
      heading: 'This machine',
      paragraphs: [
        'studio is enrolled at relay.example; link connected.',
        'names refused by the relay: night shift (taken), a&b (reserved)',
      ],
      bold: ['studio', 'relay.example', 'connected'],
      errors: ['names refused by the relay: night shift (taken), a&b (reserved)'],
      buttons: ENROLLED_BUTTONS,
    },
    {
      what: 'enrolled, link down, empty refused list',
      state: enrolled({ link: { connected: false, refused: [] } }),
      heading: 'This machine',
      paragraphs: ['studio is enrolled at relay.example; link not connected.'],
      bold: ['studio', 'relay.example', 'not connected'],
      errors: [],
      buttons: ENROLLED_BUTTONS,
    },
    {
      what: 'enrolled without a link wins over a pending sign-in',
      state: enrolled({ link: null, login: { status: 'pending', url: 'https://x/', machine_name: 'm' } }),
      heading: 'This machine',
      paragraphs: ['studio is enrolled at relay.example.'],
      bold: ['studio', 'relay.example'],
      errors: [],
      buttons: ENROLLED_BUTTONS,
    },
    {
      what: 'sign-in pending',
      state: fresh({ status: 'pending', url: `${RELAY}/signin?code=AB12-CD34`, machine_name: 'box' }),
      heading: 'Sign in to enrol this machine',
      paragraphs: [
        'Your browser should be open at the sign-in page. Sign in there and choose the account for box; this page updates on its own.',
        `${RELAY}/signin?code=AB12-CD34`,
      ],
      bold: ['box'],
      errors: [],
      buttons: [['again', 'Open the page again', '']],
    },
    {
      what: 'sign-in done',
      state: fresh({ status: 'done', url: 'https://x/', machine_name: 'box' }),
      heading: 'Enrolled',
      paragraphs: ['This machine is enrolled. The daemon connects after a restart.'],
      bold: [],
      errors: [],
      buttons: [['restart', 'Restart the daemon', 'primary']],
    },
    {
      what: 'sign-in failed with an error',
      state: fresh({ status: 'failed', error: 'the relay said no' }),
      heading: 'This machine is not enrolled',
      paragraphs: [NOT_ENROLLED, 'the relay said no'],
      bold: [],
      errors: ['the relay said no'],
      buttons: SIGNIN_BUTTONS,
    },
    {
      what: 'sign-in failed without an error',
      state: fresh({ status: 'failed' }),
      heading: 'This machine is not enrolled',
      paragraphs: [NOT_ENROLLED, 'sign-in did not complete'],
      bold: [],
      errors: ['sign-in did not complete'],
      buttons: SIGNIN_BUTTONS,
    },
    {
      what: 'another login status',
      state: fresh({ status: 'expired', error: 'not shown' }),
      heading: 'This machine is not enrolled',
      paragraphs: [NOT_ENROLLED],
      bold: [],
      errors: [],
      buttons: SIGNIN_BUTTONS,
    },
    {
      what: 'no login at all',
      state: fresh(),
      heading: 'This machine is not enrolled',
      paragraphs: [NOT_ENROLLED],
      bold: [],
      errors: [],
      buttons: SIGNIN_BUTTONS,
    },
  ];
  const { sd, p } = await pageOn(t, env, 'enrolled');
  for (const c of cases) {
    sd.setModel({ state: c.state });
    await tick(p.page);
    const got = await card(p.page);
    assert.deepEqual(got, {
      heading: c.heading, paragraphs: c.paragraphs, bold: c.bold, errors: c.errors, buttons: c.buttons,
    }, c.what);
  }
  const input = p.page.locator('#name');
  assert.equal(await input.getAttribute('placeholder'), 'machine name (optional)');
  assert.equal(await input.getAttribute('type'), 'text');
  assert.equal(await p.page.locator('label:has(#name)').textContent(), 'as ');
  assert.deepEqual(p.errors, []);
});

test('the relay is shown without its scheme and one trailing slash, in the card and the header', async (t) => {
  const cases = [
    [`${RELAY}//`, 'relay.example/'],
    ['http://relay.example/', 'relay.example'],
    ['https://https://relay.example', 'https://relay.example'],
    ['HTTPS://relay.example', 'HTTPS://relay.example'],
    ['relay.example:8443/', 'relay.example:8443'],
    [null, ''],
    [undefined, ''],
  ];
  const sd = await daemon(t, 'enrolled');
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  await appInfoLoaded(p.page);
  for (const [relayUrl, shown] of cases) {
    const machine = relayUrl === undefined ? { name: 'box' } : { name: 'box', relay_url: relayUrl };
    sd.setModel({ state: { enrolled: true, machine, link: null, version: '0.4.3' } });
    await tick(p.page);
    const c = await card(p.page);
    assert.equal(c.paragraphs[0], `box is enrolled at ${shown}.`, String(relayUrl));
    assert.equal(await text(p.page, 'head'), `box · ${shown} · app v0.2.0 · daemon v0.4.3`, String(relayUrl));
  }
  sd.setModel({ state: fresh() });
  await tick(p.page);
  assert.equal(await text(p.page, 'head'), 'app v0.2.0 · daemon v0.4.3');
});

test('sign-in posts the trimmed name or an empty object, opens the returned address and redraws', async (t) => {
  const cases = [
    ['x', '{"name":"x"}'],
    ['  my mac  ', '{"name":"my mac"}'],
    ['   ', '{}'],
    ['', '{}'],
  ];
  const sd = await daemon(t, 'fresh');
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  const { page } = p;
  for (const [typed, body] of cases) {
    sd.setModel({ state: fresh() });
    await tick(page);
    sd.clearRequests();
    p.calls.length = 0;
    await page.fill('#name', typed);
    await page.click('#signin');
    await until(() => p.calls.some((c) => c.name === 'open_url'), { what: 'open_url' });
    await page.locator('#again').waitFor({ state: 'attached' });
    const posts = apiRequests(sd, 'POST');
    assert.deepEqual(posts.map((r) => [r.path, r.body]), [['/api/login', body]], typed);
    const url = sd.model().state.login.url;
    assert.deepEqual(p.calls.filter((c) => c.name === 'open_url').map((c) => c.args), [{ url }]);
    assert.ok((await card(page)).paragraphs[1] === url);
  }
});

test('a failed sign-in shows its message until the next action clears it', async (t) => {
  const sd = await daemon(t, 'fresh');
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  const { page } = p;
  sd.script({ path: '/api/login', method: 'POST', status: 502, json: { error: 'relay unreachable' }, times: 1 });
  await page.click('#signin');
  await page.locator('.banner').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.banner .msg').textContent(), 'relay unreachable');
  assert.equal(p.calls.some((c) => c.name === 'open_url'), false);
  await tick(page);
  assert.equal(await page.locator('.banner .msg').textContent(), 'relay unreachable');
  // A reply without a url opens nothing.
  sd.script({ path: '/api/login', method: 'POST', status: 200, json: {}, times: 1 });
  await page.click('#signin');
  await page.locator('.banner').waitFor({ state: 'detached' });
  assert.equal(p.calls.some((c) => c.name === 'open_url'), false);
});

test('a browser that cannot be opened shows the reason in the banner', async (t) => {
  const sd = await daemon(t, 'enrolled');
  const p = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => {
      if (name === 'open_url') throw `no handler for ${args.url}`;
      return defaultCommand(name, args);
    },
  });
  const { page } = p;
  const cases = [
    ['browser', enrolled({ link: null }), `no handler for ${RELAY}/`],
    ['again', fresh({ status: 'pending', url: `${RELAY}/signin?c=2`, machine_name: 'box' }), `no handler for ${RELAY}/signin?c=2`],
  ];
  for (const [id, state, banner] of cases) {
    sd.setModel({ state });
    await tick(page);
    await page.click(`#${id}`);
    await until(async () => (await page.locator('.banner .msg').textContent().catch(() => null)) === banner, { what: `banner after ${id}` });
    assert.equal(await page.locator('.banner').count(), 1);
  }
});

test('card buttons: the account view replaces the page, the others go through the bridge', async (t) => {
  let restart = () => 'service restarted';
  const sd = await daemon(t, 'enrolled', { state: enrolled({ machine: { name: 'studio', relay_url: `${RELAY}//` } }) });
  const p = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => (name === 'restart_daemon' ? restart() : name === 'open_url' ? null : defaultCommand(name, args)),
  });
  const { page } = p;
  await page.click('#browser');
  await until(() => p.calls.some((c) => c.name === 'open_url'), { what: 'open_url' });
  assert.deepEqual(p.calls.find((c) => c.name === 'open_url').args, { url: `${RELAY}///` });

  sd.setModel({ state: fresh({ status: 'pending', url: `${RELAY}/signin?c=1`, machine_name: 'box' }) });
  await tick(page);
  p.calls.length = 0;
  await page.click('#again');
  await until(() => p.calls.some((c) => c.name === 'open_url'), { what: 'open_url' });
  assert.deepEqual(p.calls.find((c) => c.name === 'open_url').args, { url: `${RELAY}/signin?c=1` });

  sd.setModel({ state: fresh({ status: 'done' }) });
  await tick(page);
  await page.click('#restart');
  await until(async () => (await text(page, 'out')) === 'service restarted', { what: 'restart output' });
  assert.equal(await page.locator('#out').isVisible(), true);
  restart = () => {
    throw '/home/x/.local/bin/halvern is not installed';
  };
  await page.click('#restart');
  await until(async () => (await text(page, 'out')) === '/home/x/.local/bin/halvern is not installed', { what: 'restart failure' });

  sd.setModel({ state: enrolled({ machine: { name: 'studio', relay_url: `${RELAY}//` } }) });
  await tick(page);
  await page.route(`${RELAY}/**`, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<title>account</title>account view' }));
  await page.click('#account');
  await page.waitForURL(`${RELAY}///`);
  assert.equal(await page.title(), 'account');
});
