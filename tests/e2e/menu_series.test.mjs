// After any series of daemon changes the exported menu is the one a freshly started app exports
// for the same answers: same labels, enabled states, separators and order, nothing twice.
//
// A fresh app per step would cost a start each. The series instead walks among a few distinct
// daemon answers, so one fresh app per distinct answer, started in parallel against a stand-in
// frozen at that answer, gives every step's reference.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startApp } from './lib/app.mjs';
import { shownText } from './lib/dbus.mjs';
import { daemonAt, MODELS, SERIES, walkSeries } from './lib/menu_series.mjs';
import { until, untilEqual } from '../lib/wait.mjs';

// The series takes minutes, set by the poll's 5 s: scripts/test runs it on one release only.
const SERIES_SKIPPED = process.env.HALVERN_MENU_SERIES === 'skip' && 'the menu series runs on the other release';

/// The exported top-level layout as a person reads it, without starting the window program
/// ahead as AboutToShow would; and the ids of its items.
async function exported(app) {
  const path = (await app.tray.properties()).Menu;
  const [, layout] = await app.panel.call(app.tray.service, path, 'com.canonical.dbusmenu', 'GetLayout', 'iias', [0, -1, []]);
  const entries = layout[2].map((child) => {
    const [id, props] = child.value;
    const get = (key) => props[key]?.value;
    return { id, separator: get('type') === 'separator', label: get('label') ?? '', enabled: get('enabled') !== false, visible: get('visible') !== false };
  }).filter((e) => e.visible);
  return {
    lines: entries.map((e) => (e.separator ? '---' : `${e.enabled ? '' : '(disabled) '}${shownText(e.label)}`)),
    ids: entries.map((e) => e.id),
  };
}

/// A fresh app's menu for one answer of the daemon (or none), read once its first poll is shown.
async function freshMenu(key) {
  let standin;
  const app = await startApp({
    async prepare(home) {
      standin = await daemonAt(home, key);
    },
  });
  try {
    // with a daemon the first poll's summary replaces the tooltip "Halvern"; without one the
    // first menu is the one with nothing known, and stays
    if (standin) await until(async () => (await app.tray.tooltip()) !== 'Halvern', { what: `the first poll of ${key}` });
    return (await exported(app)).lines;
  } finally {
    await standin?.close();
    await app.close();
  }
}

test('a series of 33 daemon changes leaves the menu a fresh app would export', { skip: SERIES_SKIPPED }, async (t) => {
  const keys = Object.keys(MODELS);
  const reference = {};
  await t.test('fresh apps, one per distinct answer', async () => {
    // three at a time: quick, and kind to the machine
    for (let i = 0; i < keys.length; i += 3) {
      const batch = keys.slice(i, i + 3);
      const menus = await Promise.all(batch.map((key) => freshMenu(key)));
      batch.forEach((key, k) => {
        reference[key] = menus[k];
      });
    }
    // the answers give distinct menus, so each step of the series shows as a change
    assert.equal(new Set(Object.values(reference).map((m) => JSON.stringify(m))).size, keys.length);
  });

  const daemon = { standin: null };
  const app = await startApp({
    async prepare(home) {
      daemon.standin = await daemonAt(home, 'four');
    },
  });
  t.after(async () => {
    await daemon.standin?.close();
    await app.close();
  });

  await t.test('after each change the exported menu equals the fresh one, with no id twice', async (t) => {
    await walkSeries(app.home, daemon, async (step, key) => {
      const seen = await untilEqual(async () => (await exported(app)).lines, reference[key], {
        what: `step ${step} (${key})`,
        timeout: 30_000,
      });
      const { ids } = await exported(app);
      assert.equal(new Set(ids).size, ids.length, `step ${step} (${key}): ids ${ids} for ${seen}`);
    });
    assert.ok(app.child.exitCode === null, 'the app runs');
  });
});
