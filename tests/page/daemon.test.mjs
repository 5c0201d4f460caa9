// The daemon section: the version, the too-old warning, upgrade and restart outputs.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageSuite, daemon, openPage, tick, until, text, defaultCommand, deferred, appInfoLoaded, pageOn } from './helpers.mjs';

const env = usePageSuite();

function section(page) {
  return page.evaluate(() => {
    const h = [...document.querySelectorAll('#main h2')].find((e) => e.textContent === 'Daemon');
    const c = h.nextElementSibling;
    const b = document.getElementById('upgrade');
    return {
      warning: [...c.querySelectorAll('p.bad')].map((p) => p.textContent),
      row: c.querySelector('.row .mute').textContent,
      button: [b.textContent, b.className],
    };
  });
}

const NEEDS = (v) => `This daemon is v${v}; this app (v0.2.0) needs v0.4.3 or newer, so parts of this page will not work until it is upgraded.`;

test('too old only when both versions parse and the daemon is lower', async (t) => {
  const cases = [
    ['v0.4.2', true],
    ['0.4.2', true],
    [' 0.3.99 ', true],
    ['0.0.1', true],
    ['0.4.3', false],
    ['v0.4.3', false],
    ['0.10.0', false],
    ['1.0.0', false],
    ['0.4', false],
    ['0.4.2-rc1', false],
    ['V0.4.2', false],
    ['', false],
  ];
  const sd = await daemon(t, 'enrolled');
  const p = await openPage(t, env, { daemon: sd.url, bridge: true });
  await appInfoLoaded(p.page);
  for (const [version, old] of cases) {
    sd.setModel({ state: { ...sd.model().state, version } });
    await tick(p.page);
    assert.deepEqual(await section(p.page), {
      warning: old ? [NEEDS(version)] : [],
      row: `v${version} at ${sd.url} · app v0.2.0`,
      button: old ? ['Upgrade the daemon', 'primary'] : ['Check for an upgrade', ''],
    }, version);
    assert.equal(await text(p.page, 'head'), `devbox · relay.halvern.dev · app v0.2.0 · daemon v${version}`);
  }
  for (const version of [undefined, null]) {
    const state = { ...sd.model().state };
    if (version === undefined) delete state.version;
    else state.version = null;
    sd.setModel({ state });
    await tick(p.page);
    assert.deepEqual(await section(p.page), {
      warning: [],
      row: `v? at ${sd.url} · app v0.2.0`,
      button: ['Check for an upgrade', ''],
    });
    assert.equal(await text(p.page, 'head'), 'devbox · relay.halvern.dev · app v0.2.0 · daemon v?');
  }
});

test('semver reads an optional v and three runs of digits, nothing else', async (t) => {
  const { p } = await pageOn(t, env, 'enrolled');
  const cases = [
    ['1.2.3', [1, 2, 3]],
    [' v10.20.30\n', [10, 20, 30]],
    ['007.0.1', [7, 0, 1]],
    ['1.2', null],
    ['1.2.3.4', null],
    ['v 1.2.3', null],
    ['vv1.2.3', null],
    ['1.2.3 beta', null],
    ['１.2.3', null],
    ['', null],
  ];
  for (const [v, want] of cases) {
    assert.deepEqual(await p.page.evaluate((x) => semver(x), v), want, JSON.stringify(v));
  }
  assert.deepEqual(await p.page.evaluate(() => [semver(undefined), semver(null)]), [null, null]);
});

test('without the app versions nothing is too old and only the daemon version shows', async (t) => {
  const { sd, p } = await pageOn(t, env, 'old');
  assert.deepEqual(await section(p.page), {
    warning: [],
    row: `v0.4.2 at ${sd.url}`,
    button: ['Check for an upgrade', ''],
  });
  assert.equal(await text(p.page, 'head'), 'devbox · relay.halvern.dev · daemon v0.4.2');
  assert.equal(await p.page.evaluate(() => tooOld('0.0.1')), false);
});

test('upgrade and restart outputs are shown, also across timed redraws, until the next one', async (t) => {
  let gate = deferred();
  const sd = await daemon(t, 'old');
  const p = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => (name === 'upgrade_daemon' || name === 'restart_daemon' ? gate.promise : defaultCommand(name, args)),
  });
  const { page } = p;
  // The versions arrive with app_info and show from the next redraw on.
  await appInfoLoaded(page);
  await tick(page);
  assert.equal((await section(page)).button[0], 'Upgrade the daemon');
  assert.equal(await page.locator('#out').isHidden(), true);
  await page.click('#upgrade');
  await until(async () => (await text(page, 'out')) === 'checking…', { what: 'checking' });
  assert.equal(await page.locator('#out').isVisible(), true);
  // An output that arrives after a timed redraw still lands in the block on the page.
  await tick(page);
  assert.equal(await text(page, 'out'), 'checking…');
  gate.resolve('halvern upgraded to 0.4.4');
  await until(async () => (await text(page, 'out')) === 'halvern upgraded to 0.4.4', { what: 'upgrade output' });
  await tick(page);
  await tick(page);
  assert.equal(await text(page, 'out'), 'halvern upgraded to 0.4.4');
  assert.equal(await page.locator('#out').isVisible(), true);

  gate = deferred();
  await page.click('#upgrade');
  gate.reject('upgrade: network unreachable');
  await until(async () => (await text(page, 'out')) === 'upgrade: network unreachable', { what: 'upgrade failure' });
  await tick(page);
  assert.equal(await text(page, 'out'), 'upgrade: network unreachable');

  gate = deferred();
  sd.setModel({ state: { enrolled: false, machine: null, link: null, version: '0.4.3', login: { status: 'done' } } });
  await tick(page);
  assert.equal(await text(page, 'out'), 'upgrade: network unreachable');
  await page.click('#restart');
  await until(async () => (await text(page, 'out')) === 'restarting…', { what: 'restarting' });
  gate.resolve('service restarted');
  await until(async () => (await text(page, 'out')) === 'service restarted', { what: 'restart output' });
  await tick(page);
  assert.equal(await text(page, 'out'), 'service restarted');
  assert.deepEqual(p.calls.map((c) => c.name).filter((n) => n !== 'app_info'), ['upgrade_daemon', 'upgrade_daemon', 'restart_daemon']);
});

test('one daemon command at a time: a double click runs it once, and Restart and Upgrade wait while it runs', async (t) => {
  let gate = deferred();
  const sd = await daemon(t, 'old', {
    state: { enrolled: false, machine: null, link: null, version: '0.4.2', login: { status: 'done' } },
  });
  const p = await openPage(t, env, {
    daemon: sd.url,
    bridge: (name, args) => (name === 'upgrade_daemon' || name === 'restart_daemon' ? gate.promise : defaultCommand(name, args)),
  });
  const { page } = p;
  const buttons = () => page.evaluate(() => ['restart', 'upgrade'].map((id) => {
    const b = document.getElementById(id);
    return [b.textContent, b.disabled];
  }));
  const runs = (name) => p.calls.filter((c) => c.name === name).length;
  await appInfoLoaded(p.page);
  await tick(page);
  const idle = [['Restart the daemon', false], ['Upgrade the daemon', false]];
  assert.deepEqual(await buttons(), idle);
  const cases = [
    ['upgrade', 'upgrade_daemon', [['Restart the daemon', true], ['Upgrading…', true]]],
    ['restart', 'restart_daemon', [['Restarting…', true], ['Upgrade the daemon', true]]],
  ];
  for (const [id, name, busy] of cases) {
    gate = deferred();
    await page.dblclick(`#${id}`);
    await until(() => runs(name) === 1, { what: name });
    assert.deepEqual(await buttons(), busy, name);
    // A timed redraw keeps them so.
    await tick(page);
    assert.deepEqual(await buttons(), busy, name);
    gate.resolve(`${name} done`);
    await until(async () => (await text(page, 'out')) === `${name} done`, { what: `${name} output` });
    assert.deepEqual(await buttons(), idle, name);
    assert.equal(runs(name), 1, name);
  }
});

test('without the bridge, upgrade says the page is not inside the app', async (t) => {
  const { p } = await pageOn(t, env, 'enrolled');
  await p.page.click('#upgrade');
  await until(async () => (await text(p.page, 'out')) === 'not running inside the app', { what: 'error text' });
});
