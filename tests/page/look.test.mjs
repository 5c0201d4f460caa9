// How the page reads in both colour schemes: contrast from computed styles, an axe-core scan,
// keyboard reach with a visible focus, and controls that sit together sharing one size.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import {
  usePageSuite, daemon, deadAddress, openPage, settle, until, text, defaultCommand, deferred, appInfoLoaded,
} from './helpers.mjs';

const env = usePageSuite();
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const SCHEMES = ['light', 'dark'];

/// The page states worth looking at, each closed by the test once it has been looked at. Each
/// opens a page on the real clock with everything that state can show on screen (banner, red
/// notes, preview, placeholders, outputs, a disabled button) and then freezes it: the daemon stops
/// answering, so no redraw comes for 10 s.
const STATES = {
  async 'waiting card'(colorScheme) {
    const p = await openPage(null, env, {
      daemon: await deadAddress(),
      colorScheme,
      time: null,
      bridge: (name, args) => {
        if (name === 'daemon_bundled') return true;
        if (name === 'install_daemon') throw 'the port is taken';
        return defaultCommand(name, args);
      },
    });
    await p.page.locator('#install').waitFor();
    await p.page.click('#install');
    await until(async () => (await text(p.page, 'out')) === 'install failed: the port is taken', { what: 'install output' });
    return { p, close: () => p.close() };
  },
  async 'fresh machine'(colorScheme) {
    const sd = await daemon(null, 'fresh', {
      state: { enrolled: false, machine: null, link: null, version: '0.4.3', login: { status: 'failed', error: 'the code expired' } },
    });
    const p = await openPage(null, env, { daemon: sd.url, colorScheme, time: null });
    await freeze(p.page, sd);
    return { p, close: () => Promise.all([p.close(), sd.close()]) };
  },
  async 'enrolled machine with harnesses'(colorScheme) {
    const sd = await daemon(null, 'demo');
    sd.setModel({ state: { ...sd.model().state, version: '0.4.2' } });
    const gate = deferred();
    const p = await openPage(null, env, {
      daemon: sd.url,
      colorScheme,
      time: null,
      bridge: (name, args) => (name === 'upgrade_daemon' ? gate.promise : defaultCommand(name, args)),
    });
    const { page } = p;
    await appInfoLoaded(page);
    sd.script({ path: '/api/connect/auto', method: 'POST', status: 500, json: { error: 'the switch is stuck' }, times: 1 });
    await page.click('#auto');
    await page.locator('.banner').waitFor();
    await page.click('table.conn button[data-kind="tern"]');
    await page.locator('tr.confirm').waitFor();
    await page.click('#upgrade');
    await until(async () => (await text(page, 'upgrade')) === 'Upgrading…', { what: 'upgrade running' });
    await freeze(page, sd);
    assert.equal(await page.locator('.card p.bad').count(), 2);
    return { p, close: () => Promise.all([p.close(), sd.close()]) };
  },
};

async function freeze(page, sd) {
  sd.script({ path: '/api/state', hang: true });
  await settle(page);
}

/// Every shown text against the background it sits on, and the marks that carry meaning (dots,
/// the banner's border, text-field borders) against theirs, as WCAG contrast ratios.
function contrasts() {
  const rgba = (c) => {
    const v = c.match(/[\d.]+/g).map(Number);
    return v.length === 3 ? [...v, 1] : v;
  };
  const lum = ([r, g, b]) => {
    const f = (x) => {
      const s = x / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
  };
  const background = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) return c;
    }
    return rgba(getComputedStyle(document.documentElement).backgroundColor);
  };
  const name = (el) => el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') + (el.className ? `.${String(el.className).replace(/ /g, '.')}` : '');
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || !el.checkVisibility() || el.closest('script, .sr')) continue;
    out.push({ kind: 'text', what: `${name(el)} "${n.textContent.trim().slice(0, 30)}"`, ratio: ratio(rgba(getComputedStyle(el).color), background(el)) });
  }
  for (const el of document.querySelectorAll('input[placeholder]')) {
    if (!el.checkVisibility() || el.value) continue;
    out.push({ kind: 'text', what: `placeholder of ${name(el)}`, ratio: ratio(rgba(getComputedStyle(el, '::placeholder').color), background(el)) });
  }
  for (const el of document.querySelectorAll('.dot')) {
    const st = getComputedStyle(el);
    const filled = rgba(st.backgroundColor)[3] > 0;
    out.push({ kind: 'mark', what: name(el), ratio: ratio(rgba(filled ? st.backgroundColor : st.borderTopColor), background(el.parentElement)) });
  }
  for (const el of document.querySelectorAll('.banner, input[type=text]')) {
    if (!el.checkVisibility()) continue;
    const edge = rgba(getComputedStyle(el).borderTopColor);
    // A border sets its box apart from both sides: the box's own fill and what lies around it.
    const r = Math.min(ratio(edge, background(el)), ratio(edge, background(el.parentElement)));
    out.push({ kind: 'mark', what: `border of ${name(el)}`, ratio: r });
  }
  return out;
}

// Each state is looked at by both checks while it is frozen.
test('every page state, in both colour schemes', async (t) => {
  for (const colorScheme of SCHEMES) {
    for (const [state, open] of Object.entries(STATES)) {
      const s = await open(colorScheme);
      const { page } = s.p;
      try {
        await t.test(`${colorScheme}, ${state}: text reaches 4.5:1 and marks 3:1 against their backgrounds`, async () => {
          const found = await page.evaluate(contrasts);
          assert.ok(found.filter((c) => c.kind === 'text').length > 5);
          assert.deepEqual(found.filter((c) => c.ratio < (c.kind === 'text' ? 4.5 : 3)), []);
        });
        await t.test(`${colorScheme}, ${state}: axe-core finds no violation`, async () => {
          await page.addScriptTag({ path: AXE });
          const violations = await page.evaluate(async () => (await axe.run(document, { resultTypes: ['violations'] })).violations
            .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) })));
          assert.deepEqual(violations, []);
        });
      } finally {
        await s.close();
      }
    }
  }
});

/// What tells one control from another, across redraws too.
function controlName(el) {
  return el.id || `${el.textContent} ${el.dataset.kind ?? el.dataset.name}`;
}

test('Tab reaches every control, the focused one is marked, and a redraw keeps the focus', async (t) => {
  for (const colorScheme of SCHEMES) {
    const sd = await daemon(t, 'demo');
    const pages = [
      await openPage(t, env, { daemon: sd.url, bridge: true, colorScheme }),
      await openPage(t, env, {
        daemon: await deadAddress(),
        colorScheme,
        bridge: (name, args) => (name === 'daemon_bundled' ? true : defaultCommand(name, args)),
      }),
    ];
    await pages[1].page.locator('#install').waitFor();
    for (const { page } of pages) {
      const controls = await page.evaluate(`[...document.querySelectorAll('button, input')]
        .filter((el) => !el.disabled && el.checkVisibility()).map(${controlName})`);
      assert.ok(controls.length >= 2);
      const reached = [];
      for (let i = 0; i < controls.length; i++) {
        await page.keyboard.press('Tab');
        reached.push(await page.evaluate(`(() => {
          const el = document.activeElement;
          const st = getComputedStyle(el);
          return { name: (${controlName})(el), visible: el.matches(':focus-visible'), outline: [st.outlineStyle, st.outlineWidth, st.outlineColor] };
        })()`));
      }
      assert.deepEqual(reached.map((r) => r.name), controls, colorScheme);
      const accent = await page.evaluate(() => {
        const probe = document.createElement('i');
        probe.style.color = 'var(--accent)';
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      });
      for (const r of reached) assert.deepEqual([r.visible, r.outline], [true, ['solid', '2px', accent]], `${colorScheme} ${r.name}`);
    }

    // Focus on a row's button stays on that row's button when a timed redraw replaces it.
    const { page } = pages[0];
    await page.evaluate(() => {
      const old = document.querySelector('table.run button[data-name="tern"]');
      old.focus();
      old.dataset.old = 'yes';
    });
    await page.clock.runFor(3000);
    await settle(page);
    assert.deepEqual(await page.evaluate(() => {
      const el = document.activeElement;
      return [el.dataset.name, el.textContent, el.dataset.old ?? null];
    }), ['tern', 'Launch', null]);
  }
});

test('controls side by side share one height, and every button one size', async (t) => {
  const height = (page, id) => page.evaluate((i) => document.getElementById(i).getBoundingClientRect().height, id);
  const bundled = await openPage(t, env, {
    daemon: await deadAddress(),
    bridge: (name, args) => (name === 'daemon_bundled' ? true : defaultCommand(name, args)),
  });
  const fresh = await daemon(t, 'fresh');
  const signin = await openPage(t, env, { daemon: fresh.url });
  const demo = await daemon(t, 'demo');
  const machine = await openPage(t, env, { daemon: demo.url });
  await bundled.page.locator('#install').waitFor();
  assert.equal(await height(bundled.page, 'port'), await height(bundled.page, 'install'));
  assert.equal(await height(signin.page, 'name'), await height(signin.page, 'signin'));
  const sizes = await machine.page.evaluate(() => [...document.querySelectorAll('#main button')]
    .map((b) => [b.getBoundingClientRect().height, getComputedStyle(b).padding]));
  assert.ok(sizes.length >= 8);
  assert.deepEqual(new Set(sizes.map((s) => s.join(' '))).size, 1, JSON.stringify(sizes));
});

/// Gaps inside the lines that match `selector`: between two pieces of text that follow each other
/// on one line (buttons and fields left out), any space wider than a pixel that no character
/// fills, as a flex or grid gap between the words of a sentence would leave.
function gapsIn(selector) {
  const found = [];
  for (const line of document.querySelectorAll(selector)) {
    const pieces = [];
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data || n.parentElement.closest('button, input, pre, .sr')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length) pieces.push({ text: n.data, first: rects[0], last: rects[rects.length - 1] });
    }
    for (let i = 1; i < pieces.length; i++) {
      const a = pieces[i - 1].last;
      const b = pieces[i].first;
      const gap = Math.round(b.left - a.right);
      if (Math.abs(a.top - b.top) < 2 && gap > 1) found.push(`${selector}: ${gap}px between "${pieces[i - 1].text}" and "${pieces[i].text}"`);
    }
  }
  return found;
}

test('sentences that hold a name from the daemon read as one run of text', async (t) => {
  const sd = await daemon(t, 'demo');
  const { page } = await openPage(t, env, { daemon: sd.url, bridge: true });
  await appInfoLoaded(page);
  await page.click('table.conn button[data-kind="tern"]');
  await page.locator('tr.confirm').waitFor();
  sd.script({ path: '/api/harnesses/quill/stop', method: 'POST', status: 500, json: { error: 'quill is busy' }, times: 1 });
  await page.click('table.run button[data-name="quill"]');
  await page.locator('.banner').waitFor();
  await settle(page);
  const lines = [
    'tr.confirm .actions',
    '.banner .what',
    '#head',
    '#main .card > p',
    'table.conn td.wrote .note',
    'table.run td:nth-child(2)',
    '#main .row .mute',
  ];
  for (const selector of lines) assert.ok(await page.locator(selector).count(), selector);
  assert.deepEqual(await page.evaluate(`(${JSON.stringify(lines)}).flatMap(${gapsIn})`), []);
  // The question mark follows the kind, and the sentence reads as the daemon's words were put in.
  assert.equal(await page.locator('tr.confirm .actions').evaluate((el) => el.innerText.split('\n')[0].trim()), 'Write these files for tern?');
});
