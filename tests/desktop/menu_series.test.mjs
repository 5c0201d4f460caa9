// What two hosts draw after a long series of daemon changes is what they draw for a freshly
// started app with the same answers: xfce4-panel's own rendering of the exported menu, and the
// Qt menu the app draws itself beside tint2 (XEmbed). Compared pixel for pixel, so a row drawn
// twice, a stale label or a blank row shows.
//
// On each desktop, fresh apps are started one after another, one per distinct daemon answer, for
// their drawn menus; then one app walks the whole series. The two desktops run side by side.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { daemonAt, MODELS, STOPPED, walkSeries } from '../e2e/lib/menu_series.mjs';
import { stop } from '../e2e/lib/procs.mjs';
import { until } from '../lib/wait.mjs';
import { scratch, startTray } from './lib/session.mjs';
import { dockedIcon, startTint2 } from './lib/tint2.mjs';
import { notificationArea, panelPopups, startXfce } from './lib/xfce.mjs';
import { clickAt, keys, popups, screenshot, x } from './lib/x11.mjs';

// The series takes minutes, set by the poll's 5 s: scripts/test runs it on one release only.
const SERIES_SKIPPED = process.env.HALVERN_MENU_SERIES === 'skip' && 'the menu series runs on the other release';

const HOSTS = {
  xfce: {
    start: startXfce,
    // the area widens from a sliver once an icon is in it
    icon: async (display) => {
      const area = await notificationArea(display);
      return area && area.width >= 16 && area;
    },
    menus: (display) => panelPopups(display),
    button: 3,
  },
  tint2: {
    start: startTint2,
    icon: (display) => dockedIcon(display, 'halvern-tray'),
    menus: (display) => popups(display, (w) => w.instance === 'halvern-tray'),
    button: 1,
  },
};

async function geometry(display, id) {
  const info = await x(display, 'xwininfo', ['-id', id]);
  const read = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: read('Absolute upper-left X'), y: read('Absolute upper-left Y'), width: read('Width'), height: read('Height') };
}

/// Opens the app's menu on the host, waits until its drawing settles, closes it; its pixels and
/// size.
async function drawnMenu(host, display) {
  const icon = await until(() => host.icon(display), { what: 'the icon' });
  const before = new Set(await host.menus(display));
  await clickAt(display, { x: icon.x + Math.floor(icon.width / 2), y: icon.y + Math.floor(icon.height / 2) }, host.button);
  const menu = await until(async () => (await host.menus(display)).find((id) => !before.has(id)), { what: 'the menu to open' });
  try {
    let last = null;
    return await until(async () => {
      const area = await geometry(display, menu);
      const pixels = await screenshot(display, area);
      const drawn = { size: `${area.width}x${area.height}`, pixels };
      const settled = last && last.size === drawn.size && last.pixels.equals(pixels);
      last = drawn;
      return settled && drawn;
    }, { what: 'the menu drawn', every: 300 });
  } finally {
    await keys(display, 'Escape');
    await until(async () => !(await host.menus(display)).includes(menu), { what: 'the menu to close' });
  }
}

/// Where HALVERN_TEST_ARTIFACTS names a directory, the two menus of a failed step as PPM files.
function keepPictures(name, step, drawn, fresh) {
  const dir = process.env.HALVERN_TEST_ARTIFACTS;
  if (!dir || !drawn) return '';
  mkdirSync(dir, { recursive: true });
  for (const [which, menu] of [['drawn', drawn], ['fresh', fresh]]) {
    const [width, height] = menu.size.split('x');
    writeFileSync(join(dir, `menu-${name}-${step}-${which}.ppm`), Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), menu.pixels]));
  }
  return ` (pictures in ${dir})`;
}

const same = (a, b) => a.size === b.size && a.pixels.equals(b.pixels);

/// A fresh app's drawn menu for each distinct answer, one app after another on `desktop`. The
/// app without a daemon goes first: its menu is the one every app starts with, so another app's
/// menu counts once it differs from that one (its first poll shown).
async function freshMenus(world, desktop, host) {
  const menus = {};
  for (const key of [STOPPED, ...Object.keys(MODELS).filter((k) => k !== STOPPED)]) {
    const standin = await daemonAt(world.home, key);
    const app = await startTray(world, desktop);
    try {
      // A panel may draw a menu it has not read whole yet: the same picture twice in a row counts.
      let previous = null;
      menus[key] = await until(async () => {
        const drawn = await drawnMenu(host, desktop.display);
        const settled = previous && same(drawn, previous) && (key === STOPPED || !same(drawn, menus[STOPPED]));
        previous = drawn;
        return settled && drawn;
      }, { what: `the menu of a fresh app for ${key}`, every: 1000 });
    } finally {
      await stop(app.child);
      await standin?.close();
    }
    // the next app's icon takes this one's place
    await until(async () => !(await host.icon(desktop.display)), { what: 'the icon to go', timeout: 10_000 }).catch(() => {});
  }
  return menus;
}

async function walk(t, name) {
  const host = HOSTS[name];
  const world = scratch(t);
  const desktop = await host.start(world);
  const reference = await freshMenus(world, desktop, host);
  const distinct = new Set(Object.values(reference).map((m) => `${m.size}:${m.pixels.toString('base64')}`));
  assert.equal(distinct.size, Object.keys(MODELS).length, `${name}: the answers draw distinct menus`);

  const daemon = { standin: await daemonAt(world.home, 'four') };
  world.cleanups.push(async () => daemon.standin?.close());
  const app = await startTray(world, desktop);
  await walkSeries(world.home, daemon, async (step, key) => {
    let seen;
    try {
      await until(async () => {
        seen = await drawnMenu(host, desktop.display);
        return same(seen, reference[key]);
      }, { what: `${name}, step ${step} (${key}): the drawn menu of a fresh app`, timeout: 30_000, every: 500 });
    } catch (error) {
      error.message += `\ndrawn ${seen?.size}, fresh ${reference[key].size}${keepPictures(name, step, seen, reference[key])}`;
      throw error;
    }
  });
  assert.equal(app.child.exitCode, null, `${name}: the app runs`);
}

test('after a series of changes xfce4-panel and the Qt menu beside tint2 draw what they draw for a fresh app', { concurrency: 2, skip: SERIES_SKIPPED }, async (t) => {
  await Promise.all(Object.keys(HOSTS).map((name) => t.test(name, (t) => walk(t, name))));
});
