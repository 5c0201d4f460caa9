// What the page sends and how it treats what comes back: request headers, error replies, and
// daemon or command texts that try to become markup or script.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  usePageSuite, daemon, openPage, tick, settle, until, text, apiRequests, defaultCommand, refreshedAfterPost, appInfoLoaded,
  pageOn,
} from './helpers.mjs';

const env = usePageSuite();

const IMG = '<img src=x onerror=window.__pwned=1>';
const QUOTE = '"><img src=x onerror=window.__pwned=2>';
const APOS = "'><svg onload=window.__pwned=3>";
const SCRIPT = '</code><script>window.__pwned=4</script>';
const ENTITY = '&amp; &lt;b&gt;';
const JS = 'javascript:window.__pwned=5';
const NOT_WEB = 'the daemon sent an address that is not a web page';

/// Elements that the page itself never creates, and whether any payload ran.
function intrusions(page) {
  return page.evaluate(() => ({
    elements: document.querySelectorAll('img, svg, iframe, object, embed, script:not(:first-of-type), [onerror], [onload]').length,
    scripts: document.scripts.length,
    pwned: window.__pwned ?? null,
  }));
}

test('hostile daemon texts stay text everywhere, in markup and in attributes', async (t) => {
  const harnesses = [
    { name: IMG, last_seen: QUOTE, status: SCRIPT, status_at: APOS, process: { state: 'running', pid: 1 } },
    { name: QUOTE, last_seen: APOS, process: { state: APOS, pid: IMG } },
    { name: APOS, process: { state: ENTITY } },
  ];
  const connect = {
    auto: true,
    harnesses: [
      {
        kind: QUOTE, display: IMG, state: 'new', detected: true, name: SCRIPT, wrote: [APOS, ENTITY], notes: [IMG],
        skipped: [{ path: QUOTE, reason: SCRIPT, entry: IMG }],
      },
      { kind: APOS, display: ENTITY, state: 'connected', detected: true },
    ],
  };
  const state = {
    enrolled: true,
    machine: { name: IMG, relay_url: JS },
    link: { connected: true, refused: [[QUOTE, SCRIPT], [APOS, ENTITY]] },
    version: SCRIPT,
  };
  const sd = await daemon(t, 'enrolled', { state, harnesses, connect });
  const p = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => (name === 'upgrade_daemon' ? IMG : name === 'app_info' ? { version: QUOTE, min_daemon: '9.9.9' } : defaultCommand(name, args)),
  });
  const { page } = p;
  await appInfoLoaded(p.page);
  await tick(page);
  assert.deepEqual(await intrusions(page), { elements: 0, scripts: 1, pwned: null });
  assert.equal(await text(page, 'head'), `${IMG} · ${JS} · app v${QUOTE} · daemon v${SCRIPT}`);
  assert.equal(await page.locator('#main .card b').first().textContent(), IMG);
  assert.equal(
    await page.locator('#main .card p.bad').first().textContent(),
    `names refused by the relay: ${QUOTE} (${SCRIPT}), ${APOS} (${ENTITY})`,
  );
  // Attributes carry the daemon's texts back unchanged (junk timestamps leave the order open).
  const run = await page.evaluate(() => [...document.querySelectorAll('table.run tr[data-name]')].map((tr) => [
    tr.dataset.name,
    tr.querySelector('td.seen').title,
    tr.querySelector('button').dataset.name,
    tr.cells[1].textContent,
    tr.cells[1].querySelector('[title]')?.title ?? null,
  ]));
  assert.deepEqual(run.sort(), [
    [IMG, QUOTE, IMG, `${SCRIPT} ${run.find((r) => r[0] === IMG)[3].slice(SCRIPT.length + 1)}`, APOS],
    [QUOTE, APOS, QUOTE, `${APOS} pid ${IMG}`, null],
    [APOS, 'never', APOS, ENTITY, null],
  ].sort());
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('table.conn button')].map((b) => b.dataset.kind)),
    [QUOTE, APOS],
  );
  assert.equal(await page.locator('table.conn td.wrote').first().locator('pre').textContent(), IMG);
  assert.equal(await page.locator('.row .mute').textContent(), `v${SCRIPT} at ${sd.url} · app v${QUOTE}`);

  // A dry run with hostile texts, for a hostile kind.
  sd.clearRequests();
  sd.script({
    path: `/api/connect/${encodeURIComponent(QUOTE)}`,
    method: 'POST',
    json: { detected: true, name: IMG, diff: [[APOS, SCRIPT]], skipped: [{ path: ENTITY, reason: QUOTE, entry: IMG }] },
    times: 1,
  });
  await page.locator('table.conn button').first().click();
  await until(() => page.locator('tr.confirm').count(), { what: 'confirmation' });
  assert.deepEqual(apiRequests(sd, 'POST').map((r) => r.path), [`/api/connect/${encodeURIComponent(QUOTE)}`]);
  assert.equal(
    await page.locator('tr.confirm pre').textContent(),
    `${QUOTE}: would write, as ${IMG}\n--- ${APOS}\n${SCRIPT}\n!! ${ENTITY} will not be touched: ${QUOTE}\n   add by hand:\n${IMG}`,
  );
  assert.equal(await page.locator('tr.confirm .actions').textContent(), `Write these files for ${QUOTE}? Write themCancel`);
  await page.click('#ccancel');
  await settle(page);

  // Error replies and command outputs are text as well.
  sd.script({ path: '/api/connect/auto', method: 'POST', status: 400, json: { error: IMG }, times: 1 });
  await page.click('#auto');
  await until(() => page.locator('.banner').count(), { what: 'banner' });
  assert.equal(await page.locator('.banner .msg').textContent(), IMG);
  await page.click('#upgrade');
  await until(async () => (await text(page, 'out')) === IMG, { what: 'upgrade output' });
  await tick(page);
  assert.equal(await text(page, 'out'), IMG);

  // The sign-in card's texts.
  sd.setModel({ state: { enrolled: false, machine: null, version: '0.4.3', login: { status: 'pending', machine_name: QUOTE, url: APOS } } });
  await tick(page);
  assert.equal(await page.locator('#main .card:not(.banner) b').first().textContent(), QUOTE);
  assert.equal(await page.locator('#main .card code').first().textContent(), APOS);
  sd.setModel({ state: { enrolled: false, machine: null, version: '0.4.3', login: { status: 'failed', error: SCRIPT } } });
  await tick(page);
  assert.equal(await page.locator('#main .card p.bad').first().textContent(), SCRIPT);
  assert.deepEqual(await intrusions(page), { elements: 0, scripts: 1, pwned: null });
  assert.deepEqual(p.errors, []);
});

test('a hostile name shows on one line and cannot reorder the page\'s own words', async (t) => {
  const RLO = '\u202E';
  // Line breaks of several kinds, a NUL among them, and an override left open after those that
  // end a paragraph by themselves.
  const NAME = `evil\r\nx\u0085y${RLO}name\u2028z\u0000w`;
  const SHOWN = `evil x y${RLO}name z w`;
  const sd = await daemon(t, 'enrolled', {
    state: {
      enrolled: true,
      machine: { name: NAME, relay_url: 'https://relay.example' },
      link: { connected: true, refused: [[NAME, 'taken']] },
      version: '0.4.3',
    },
    harnesses: [{ name: NAME, process: { state: NAME, pid: 7 } }],
    connect: { auto: true, harnesses: [{ kind: 'quill', display: NAME, state: 'connected', detected: true, name: NAME }] },
  });
  const { page } = await openPage(t, env, { daemon: sd.url, bridge: true });
  await appInfoLoaded(page);
  await tick(page);
  const shown = await page.evaluate(() => {
    const holders = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.data.includes('evil')) continue;
      const iso = n.parentElement.closest('bdi');
      holders.push({
        where: n.parentElement.closest('[id], tr, p').id || n.parentElement.closest('tr, p').className,
        isolate: iso ? getComputedStyle(iso).unicodeBidi : getComputedStyle(n.parentElement).unicodeBidi,
        text: (iso || n.parentElement).textContent,
        // Bidi runs are boxes of their own; lines are the distinct tops among them.
        lines: new Set([...(iso || n.parentElement).getClientRects()].map((r) => Math.round(r.top))).size,
      });
    }
    return holders;
  });
  // The header, the machine card, the refused names, the running harness's name and process
  // state, and the connection row's name and the name it registers as.
  assert.equal(shown.length, 7, JSON.stringify(shown));
  for (const s of shown) assert.deepEqual([s.isolate, s.text, s.lines], ['isolate', SHOWN, 1], s.where);

  // The words after a name read left to right, as they would with no name before them.
  const leftToRight = (selector, words) => page.evaluate(([selector, words]) => {
    const root = document.querySelector(selector);
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const at = n.data.indexOf(words);
      if (at < 0) continue;
      const xs = [];
      for (let i = at; i < at + words.length; i++) {
        if (n.data[i] === ' ') continue;
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        xs.push(r.getBoundingClientRect().left);
      }
      return xs.every((x, i) => i === 0 || x > xs[i - 1]);
    }
    return null;
  }, [selector, words]);
  assert.equal(await leftToRight('#head', 'relay.example'), true);
  assert.equal(await leftToRight('#head', 'app v0.2.0'), true);
  assert.equal(await leftToRight('#main .card p', 'is enrolled at'), true);
  assert.equal(await leftToRight('#main .card p.bad', 'taken'), true);
  assert.equal(await leftToRight('table.run', 'pid 7'), true);
});

test('only web addresses replace the page or open a window when there is no bridge', async (t) => {
  const { sd, p, page } = await pageOn(t, env, 'enrolled', {
    state: { enrolled: true, machine: { name: 'box', relay_url: JS }, link: null, version: '0.4.3' },
  });
  const start = page.url();
  const refused = (url) => `not opening ${url}: only http and https addresses can be opened`;
  await page.click('#account');
  await until(() => page.locator('.banner').count(), { what: 'banner' });
  assert.equal(await page.locator('.banner .msg').textContent(), refused(`${JS}/`));
  await page.click('#browser');
  await until(async () => (await page.locator('.banner .msg').textContent()) === NOT_WEB, { what: 'browser refused' });

  for (const relay of ['data:text/html,<script>window.__pwned=6</script>', 'file:///etc/passwd', 'relay.example', null]) {
    sd.setModel({ state: { enrolled: true, machine: { name: 'box', relay_url: relay }, link: null, version: '0.4.3' } });
    await tick(page);
    await page.click('#account');
    await until(async () => (await page.locator('.banner .msg').textContent()) === refused(`${relay ?? ''}/`), { what: String(relay) });
  }

  sd.setModel({ state: { enrolled: false, machine: null, version: '0.4.3', login: { status: 'pending', url: JS, machine_name: 'box' } } });
  await tick(page);
  await page.click('#again');
  await until(async () => (await page.locator('.banner .msg').textContent()) === NOT_WEB, { what: 'again refused' });
  assert.equal(page.url(), start);
  assert.equal(p.context.pages().length, 1);
  assert.deepEqual(await intrusions(page), { elements: 0, scripts: 1, pwned: null });

  // A web address opens a new window without the bridge.
  sd.setModel({ state: { enrolled: true, machine: { name: 'box', relay_url: 'https://relay.example' }, link: null, version: '0.4.3' } });
  await tick(page);
  await p.context.route('https://relay.example/**', (route) => route.fulfill({ contentType: 'text/html', body: 'relay' }));
  const [popup] = await Promise.all([p.context.waitForEvent('page'), page.click('#browser')]);
  await popup.waitForLoadState();
  assert.equal(popup.url(), 'https://relay.example/');
  assert.equal(page.url(), start);
});

test('every request names the app; only requests with a body say it is JSON', async (t) => {
  const sd = await daemon(t, 'demo');
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  const { page } = p;
  await page.click('#auto');
  await refreshedAfterPost(page, sd, 1);
  await page.locator('table.conn button[data-kind="quill"]').click();
  await refreshedAfterPost(page, sd, 2);
  await page.locator('table.run button[data-verb="stop"]').click();
  await refreshedAfterPost(page, sd, 3);
  sd.setModel({ state: { enrolled: false, machine: null, version: '0.4.3' } });
  await tick(page);
  await page.click('#signin');
  await refreshedAfterPost(page, sd, 4);

  const all = apiRequests(sd);
  const gets = all.filter((r) => r.method === 'GET');
  assert.ok(gets.length >= 9);
  for (const r of gets) {
    assert.equal(r.headers['x-halvern-client'], 'app', r.path);
    assert.equal(r.headers['content-type'], undefined, r.path);
    assert.equal(r.body, '', r.path);
    assert.equal(r.headers['cache-control'], 'no-cache', r.path);
  }
  const posts = all.filter((r) => r.method === 'POST');
  assert.deepEqual(posts.map((r) => [r.path, r.headers['x-halvern-client'], r.headers['content-type'] ?? null, r.body]), [
    ['/api/connect/auto', 'app', 'application/json', '{"auto":false}'],
    ['/api/disconnect/quill', 'app', 'application/json', '{}'],
    ['/api/harnesses/quill/stop', 'app', null, ''],
    ['/api/login', 'app', 'application/json', '{}'],
  ]);
  assert.equal(all.length, gets.length + posts.length);
});

test('a failed request shows the reply error, else the status code and text', async (t) => {
  const cases = [
    [{ status: 500, json: { error: 'the relay is down' } }, 'the relay is down'],
    [{ status: 500 }, '500 Internal Server Error'],
    [{ status: 404, body: 'not json' }, '404 Not Found'],
    [{ status: 403, json: { error: '' } }, '403 Forbidden'],
    [{ status: 409, json: { other: 'x' } }, '409 Conflict'],
    [{ status: 400, body: 'null' }, '400 Bad Request'],
    [{ close: true, times: 5 }, 'Failed to fetch'],
  ];
  const { sd, page } = await pageOn(t, env, 'demo');
  for (const [reply, banner] of cases) {
    sd.script({ path: '/api/connect/auto', method: 'POST', times: 1, ...reply });
    // A connection closed without a reply may be retried once by the browser.
    await page.click('#auto');
    await until(async () => (await page.locator('.banner .msg').textContent().catch(() => null)) === banner, { what: banner });
    await settle(page);
    sd.unscript();
  }
  // A success reply that is not JSON is still a success.
  sd.script({ path: '/api/connect/auto', method: 'POST', times: 1, status: 200, body: 'ok' });
  await page.click('#auto');
  await page.locator('.banner').waitFor({ state: 'detached' });
});

test('esc replaces the five markup characters and turns nothing into empty text', async (t) => {
  const { p } = await pageOn(t, env, 'enrolled');
  const got = await p.page.evaluate(() => [
    esc(`a&b<c>d"e'f`), esc('&amp;'), esc(null), esc(undefined), esc(0), esc(false), esc(['<', 1]),
  ]);
  assert.deepEqual(got, ['a&amp;b&lt;c&gt;d&quot;e&#39;f', '&amp;amp;', '', '', '0', 'false', '&lt;,1']);
});

test('the opener gets only web pages from the daemon; another address is refused in the banner', async (t) => {
  const sd = await daemon(t, 'fresh');
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  const { page } = p;
  const notEnrolled = { enrolled: false, machine: null, link: null, version: '0.4.3' };
  // [where the daemon puts the address, how the stand-in serves it, the button that opens it,
  //  the address the button opens]
  const sources = [
    ['the sign-in reply', (url) => {
      sd.setModel({ state: notEnrolled });
      sd.script({ path: '/api/login', method: 'POST', json: { url }, times: 1 });
    }, '#signin', (url) => url],
    ['the pending sign-in', (url) => sd.setModel({ state: { ...notEnrolled, login: { status: 'pending', url, machine_name: 'box' } } }),
      '#again', (url) => url],
    ['the relay', (url) => sd.setModel({ state: { enrolled: true, machine: { name: 'box', relay_url: url }, link: null, version: '0.4.3' } }),
      '#browser', (url) => `${url}/`],
  ];
  const opened = () => p.calls.filter((c) => c.name === 'open_url').map((c) => c.args.url);
  for (const [source, serve, button, address] of sources) {
    for (const url of ['file:///etc/passwd', 'smb://host/share', 'javascript:alert(1)', 'https://relay.example/signin?code=AB-CD']) {
      const what = `${source}: ${url}`;
      serve(url);
      // Only an action clears the banner, and two of these buttons are none: it goes by hand.
      await page.evaluate(() => {
        lastError = '';
      });
      await tick(page);
      p.calls.length = 0;
      await page.click(button);
      if (url.startsWith('https:')) {
        await until(() => opened().length, { what });
        assert.deepEqual(opened(), [address(url)], what);
        await settle(page);
        assert.equal(await page.locator('.banner').count(), 0, what);
      } else {
        await until(async () => (await page.locator('.banner .msg').textContent().catch(() => null)) === NOT_WEB, { what });
        assert.deepEqual(opened(), [], what);
      }
    }
  }
  assert.deepEqual(await intrusions(page), { elements: 0, scripts: 1, pwned: null });
});

test('one operation at a time: a double press of Launch, Stop or the switch sends one request, and it keeps the focus', async (t) => {
  const { sd, page } = await pageOn(t, env, 'demo');
  // The operations' controls that are (or are not) disabled, by name.
  const controls = (disabled) => page.evaluate((disabled) => [...document.querySelectorAll('button[data-verb], #auto, #upgrade')]
    .filter((el) => el.disabled === disabled).map((el) => el.dataset.name ?? el.id), disabled);
  const cases = [
    ['Launch', 'table.run tr[data-name="tern"] button', '/api/harnesses/tern/launch'],
    ['Stop', 'table.run tr[data-name="quill"] button', '/api/harnesses/quill/stop'],
    ['the switch', '#auto', '/api/connect/auto'],
  ];
  for (const [what, selector, path] of cases) {
    const sent = () => apiRequests(sd, 'POST').filter((r) => r.path === path).length;
    sd.clearRequests();
    sd.script({ path, method: 'POST', hang: true, times: 1 });
    await page.locator(selector).dblclick();
    await until(() => sent() >= 1, { what });
    // Every operation's control waits, also across a timed redraw.
    await tick(page);
    assert.deepEqual(await controls(false), [], what);
    assert.equal(sent(), 1, what);
    // The request gives up after 30 s; the controls come back and show the daemon's state. The
    // time passes a refresh at a time, so that no refresh is cut off by its own time limit.
    for (let i = 1; i < 10; i++) await tick(page);
    await page.locator('.banner').waitFor({ state: 'attached' });
    await settle(page);
    assert.deepEqual(await controls(true), [], what);
    assert.equal(await page.locator('#auto').isChecked(), sd.model().connect.auto, what);
    assert.equal(sent(), 1, what);
    // Disabled, the control lost the focus the press gave it; it has it back.
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), selector), true, what);
  }
});

test('a harness name or kind that the URL parser reads as a step in the path is refused with a banner, and sends nothing anywhere else', async (t) => {
  // "." and ".." stay as they are in an encoded segment; "%" is encoded, so the forms the parser
  // would fold to a dot ("%2e" and the like) stay names. Chromium's parser is the judge: the
  // stand-in records the path as it arrived.
  const DOTS = ['.', '..'];
  const names = [...DOTS, '%2e', '%2E%2e', '.%2e', '%2e.'];
  const harnesses = names.map((name) => ({ name, process: { state: 'running', pid: 1 } }));
  const connect = { auto: false, harnesses: names.map((kind) => ({ kind, display: `kind ${kind}`, state: 'new', detected: true })) };
  const { sd, page } = await pageOn(t, env, 'enrolled', { harnesses, connect });
  await page.locator('table.run button').first().waitFor();
  await settle(page);
  const clicks = [
    ...names.map((name) => ['Stop', `table.run button[data-name="${name}"]`, name, `/api/harnesses/${encodeURIComponent(name)}/stop`]),
    ...names.map((kind) => ['Connect', `table.conn button[data-kind="${kind}"]`, kind, `/api/connect/${encodeURIComponent(kind)}`]),
  ];
  for (const [what, selector, name, path] of clicks) {
    const label = `${what} ${name}`;
    if (await page.locator('#dismiss').count()) await page.click('#dismiss');
    if (await page.locator('#ccancel').count()) await page.click('#ccancel');
    await settle(page);
    sd.clearRequests();
    await page.locator(selector).click();
    if (DOTS.includes(name)) {
      await page.locator('.banner').waitFor();
      assert.equal(await page.locator('.banner .what').textContent(), `${what} failed for ${name}`, label);
      assert.match(await page.locator('.banner .msg').textContent(), /nothing was sent/, label);
      await tick(page);
      assert.deepEqual(apiRequests(sd, 'POST').map((r) => r.path), [], label);
    } else {
      await until(() => apiRequests(sd, 'POST').length >= 1, { what: label });
      assert.deepEqual(apiRequests(sd, 'POST').map((r) => r.path), [path], label);
    }
  }
});
