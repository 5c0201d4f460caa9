// Shared fixtures for the machine page tests: a browser, a static server for ui/index.html,
// stand-in daemons in throwaway homes, a fake command bridge and a paused page clock.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { startStandin } from '../standin/daemon.mjs';
import { until as untilBase } from '../lib/wait.mjs';
import { tempHome, removeHomes } from '../lib/home.mjs';

export { tempHome, removeHomes };

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const PAGE_FILE = path.join(ROOT, 'ui/index.html');
export const APP_INFO = { min_daemon: '0.4.3', version: '0.2.0' };
/// Fixed page time for tests that depend on ages: 2025-03-01T12:00:00Z.
export const NOW = Date.parse('2025-03-01T12:00:00Z');
const WAIT = 20000;

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/// Serves the page file (read afresh on each request) at /index.html on 127.0.0.1.
export async function startPageServer() {
  const server = http.createServer((req, res) => {
    const p = (req.url || '/').split('?')[0];
    if (p !== '/index.html') {
      res.writeHead(404);
      res.end();
      return;
    }
    const body = fs.readFileSync(PAGE_FILE);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    }),
  };
}

/// Registers one browser and one page server for the calling test file, closed after its tests
/// (with the homes its stand-ins used).
export function usePageSuite() {
  const env = { browser: null, server: null };
  before(async () => {
    env.browser = await launchBrowser();
    env.server = await startPageServer();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
    removeHomes();
  });
  return env;
}

// What a test opened, closed newest first once it ends.
const opened = new WeakMap();

/// Closes `close()` when the test `t` ends (after anything the test opened later). Without a test
/// (a script), the caller closes it.
export function closeAfter(t, close) {
  if (!t) return;
  let stack = opened.get(t);
  if (!stack) {
    stack = [];
    opened.set(t, stack);
    t.after(async () => {
      for (const c of stack.splice(0).reverse()) await c();
    });
  }
  stack.push(close);
}

/// A stand-in daemon in a fresh home for the test `t`; `model` (optional) replaces parts of the
/// scenario's model.
export async function daemon(t, scenario = 'enrolled', model) {
  const sd = await startStandin({ home: tempHome('halvern-page-'), scenario, loginDelayMs: 3600_000 });
  closeAfter(t, () => sd.close());
  if (model) sd.setModel(model);
  return sd;
}

/// The page for the test `t`, opened on a stand-in daemon of its own (`scenario`, `model` as for
/// `daemon`); both are closed when the test ends.
export async function pageOn(t, env, scenario, model) {
  const sd = await daemon(t, scenario, model);
  const p = await openPage(t, env, { daemon: sd.url });
  return { sd, p, page: p.page };
}

/// An address on which nothing listens.
export async function deadAddress() {
  const s = http.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return `http://127.0.0.1:${port}`;
}

/// The answer of the fake bridge for the commands a test does not handle itself.
export function defaultCommand(name) {
  if (name === 'app_info') return APP_INFO;
  if (name === 'daemon_bundled') return false;
  if (name === 'open_url') return null;
  throw `unexpected command ${name}`;
}

/**
 * Opens the page in a fresh context for the test `t` (closed when it ends); `env` is the suite's
 * browser and page server.
 * opts.daemon: base URL put into the query (or opts.query for the raw query text);
 * opts.bridge: false for none, true for the default answers, or a function (name, args) that
 *   returns the value (possibly as a promise) or throws the rejection value;
 * opts.time: the page clock, paused at that instant until the test advances it (null: the real clock);
 * opts.colorScheme: 'light' or 'dark';
 * opts.setup: called with the page before it loads (routes, say);
 * opts.settle: false to resolve once the page has loaded, without waiting for its first refresh.
 * Resolves once the first refresh has finished.
 */
export async function openPage(t, { browser, server }, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: 1100, height: 720 },
    colorScheme: opts.colorScheme || 'light',
  });
  const calls = [];
  if (opts.bridge) {
    const handler = typeof opts.bridge === 'function' ? opts.bridge : defaultCommand;
    await context.exposeBinding('__fakeBridge', async (_source, name, args) => {
      calls.push({ name, args });
      try {
        const value = await handler(name, args);
        return { ok: true, value: value === undefined ? null : value };
      } catch (e) {
        return { ok: false, error: e instanceof Error ? e.message : e };
      }
    });
    await context.addInitScript(() => {
      window.halvernBridge = {
        invoke: (name, args) =>
          window.__fakeBridge(name, args).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
      };
    });
  }
  let closing = null;
  const close = () => (closing ??= context.close());
  closeAfter(t, close);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (opts.time !== null) {
    const time = opts.time ?? NOW;
    await page.clock.install({ time: time - 1000 });
    await page.clock.pauseAt(time);
  }
  if (opts.setup) await opts.setup(page);
  const query = opts.query ?? (opts.daemon === undefined ? '' : `?daemon=${opts.daemon}`);
  await page.goto(server.url + query);
  if (opts.settle !== false) await settle(page);
  return { context, page, calls, errors, close };
}

/// The page's state: whether a refresh runs (the page's own `busy`, which it keeps out of the
/// document), and what it shows on main: the failed refreshes and the open confirmation
/// ({kind, text} or null).
export function pageState(page) {
  return page.evaluate(() => {
    const d = document.getElementById('main').dataset;
    return {
      busy: busy,
      tries: Number(d.tries),
      pending: d.pending === undefined ? null : { kind: d.pending, text: d.pendingText },
    };
  });
}

/// Waits until no refresh is running.
export async function settle(page) {
  await until(() => page.evaluate(() => typeof busy === 'boolean' && !busy), { what: 'the refresh to end' });
}

/// Waits until the page holds the answer of app_info: the call being made is not enough, as the
/// answer still has to come back before a redraw can show it.
export async function appInfoLoaded(page) {
  await page.locator('main[data-app-info]').waitFor({ state: 'attached', timeout: WAIT });
}

/// Lets the 3000 ms timer fire once and waits for that refresh (and any it queued) to end.
export async function tick(page) {
  await page.clock.runFor(3000);
  await settle(page);
}

/// Waits until the stand-in has seen `posts` POST requests, the refresh that the last one's
/// action asks for has started (its state request arrived), and that refresh has ended. Waiting
/// for the POST alone can return while its reply is on the way and the refresh is still to come.
export async function refreshedAfterPost(page, sd, posts) {
  await until(() => {
    const sent = apiRequests(sd);
    const postAt = sent.flatMap((r, i) => (r.method === 'POST' ? [i] : []));
    return postAt.length >= posts && sent.slice(postAt[posts - 1] + 1).some((r) => r.method === 'GET' && r.path === '/api/state');
  }, { what: `the refresh after POST ${posts}` });
  await settle(page);
}

/// Polls `probe` (a Node function, possibly async) until it returns a truthy value; a page test
/// polls often and gives up sooner than the app's tests.
export function until(probe, options) {
  return untilBase(probe, { timeout: WAIT, every: 25, ...options });
}

/// The text of the element with this id, or null when there is none.
export function text(page, id) {
  return page.evaluate((i) => {
    const el = document.getElementById(i);
    return el ? el.textContent : null;
  }, id);
}

/// A table's headings as [text on screen, aria-label, width of the text read out only].
export function tableHeadings(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(`${sel} th`)].map((th) => [
    [...th.childNodes].filter((n) => !n.classList?.contains('sr')).map((n) => n.textContent).join(''),
    th.getAttribute('aria-label'),
    th.querySelector('.sr')?.getBoundingClientRect().width ?? null,
  ]), selector);
}

/// Requests the page sent to the stand-in (preflights left out), with parsed bodies.
export function apiRequests(sd, method) {
  return sd
    .requests()
    .filter((r) => r.method !== 'OPTIONS' && (!method || r.method === method))
    .map((r) => ({ ...r, json: r.body ? JSON.parse(r.body) : undefined }));
}

/// The first timestamp text for `seconds` before `now`.
export function isoBefore(now, seconds) {
  return new Date(now - seconds * 1000).toISOString();
}

/// A promise with its resolve and reject exposed.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

/// Starts recording every change made to the page's document from now on.
export function watchDocument(page) {
  return page.evaluate(() => {
    window.__watch?.disconnect();
    window.__changes = [];
    window.__watch = new MutationObserver((records) => window.__changes.push(...records));
    window.__watch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

/// The changes recorded since watchDocument or the last call, each as {type, node, name, inside}:
/// node names the changed element (or the parent of a changed text), name is the attribute or the
/// text's new data, and inside whether it lies within an element matched by one of `regions`.
export function documentChanges(page, regions = []) {
  return page.evaluate((regions) => {
    const records = window.__changes.concat(window.__watch.takeRecords());
    window.__changes = [];
    const where = (el) => el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') +
      [...el.classList].map((c) => `.${c}`).join('') +
      (el.dataset.name !== undefined ? `[${el.dataset.name}]` : el.dataset.kind !== undefined ? `[${el.dataset.kind}]` : '');
    const within = regions.flatMap((sel) => [...document.querySelectorAll(sel)]);
    return records.map((r) => {
      const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      return {
        type: r.type,
        node: el ? where(el) : '(detached)',
        name: r.type === 'attributes' ? r.attributeName : r.type === 'characterData' ? r.target.data : null,
        inside: within.some((w) => w.contains(r.target)),
      };
    });
  }, regions);
}

/// From now on keeps the markup of each draw, as the page builds it.
export function keepMarkup(page) {
  return page.evaluate(() => {
    const morph = window.draw;
    window.draw = (pieces) => {
      window.__markup = joined(pieces).text;
      morph(pieces);
    };
  });
}

/// main as it is and as the markup of the last draw reads when put there whole, as an innerHTML
/// assignment would put it: both as markup with each element's attributes in name order (their
/// order means nothing) and a checkbox's checked state as it shows.
export function mainAndMarkup(page) {
  return page.evaluate(() => {
    const markup = (node) => {
      if (node.nodeType === Node.TEXT_NODE) return node.data.replace(/[&<]/g, (c) => (c === '&' ? '&amp;' : '&lt;'));
      if (node.nodeType !== Node.ELEMENT_NODE) return '';
      const attrs = [...node.attributes].map((a) => ` ${a.name}="${a.value}"`).sort();
      if (node.type === 'checkbox') attrs.push(` (checked: ${node.checked})`);
      return `<${node.localName}${attrs.join('')}>${[...node.childNodes].map(markup).join('')}</${node.localName}>`;
    };
    const whole = document.createElement('main');
    whole.innerHTML = window.__markup;
    return [[...document.getElementById('main').childNodes].map(markup).join(''), [...whole.childNodes].map(markup).join('')];
  });
}
