// A panel reads the menu, the daemon changes, then the person clicks what the panel read: each
// DBusMenu id must still mean its item, or nothing. Panels keep what they read while their menu is
// open, so a poll between the read and the click is an everyday case.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import dbus from 'dbus-next';
import { startStandin } from '../standin/daemon.mjs';
import { startApp, STANDIN_CLI } from './lib/app.mjs';
import { readable } from './lib/dbus.mjs';
import { until } from '../lib/wait.mjs';

const { Variant } = dbus;
const UPGRADE = 'Upgrade the daemon (this app needs v0.4.3 or newer)';

const harness = (name) => ({ name, unread: 0, process: null });

function modelWith({ harnesses, version }) {
  return {
    state: {
      enrolled: true,
      machine: { name: 'ids-box', relay_url: 'https://relay.example.test' },
      link: { connected: true, refused: [] },
      version,
    },
    harnesses: harnesses.map(harness),
    connect: null,
  };
}

const FOUR = ['h1', 'h2', 'h3', 'h4'];

test('an id read before a change means the same item afterwards, or nothing', async (t) => {
  let standin;
  const app = await startApp({
    async prepare(home) {
      // an installed daemon command line, so that an upgrade would run and be recorded
      mkdirSync(join(home, '.local/bin'), { recursive: true });
      copyFileSync(STANDIN_CLI, join(home, '.local/bin/halvern'));
      chmodSync(join(home, '.local/bin/halvern'), 0o755);
      standin = await startStandin({ home, port: 0, scenario: 'enrolled' });
      standin.setModel(modelWith({ harnesses: FOUR, version: '0.4.2' }));
    },
  });
  t.after(async () => {
    await standin?.close();
    await app.close();
  });
  const menuPath = (await app.tray.properties()).Menu;
  const click = (id) =>
    app.panel.call(app.tray.service, menuPath, 'com.canonical.dbusmenu', 'Event', 'isvu', [
      id,
      'clicked',
      new Variant('i', 0),
      Math.floor(Date.now() / 1000) >>> 0,
    ]);
  const running = () => app.child.exitCode === null && app.child.signalCode === null;
  const idOf = (menu, text) => menu.find((e) => e.text === text)?.id;
  const harnessLines = (menu) => readable(menu).filter((line) => /^\(disabled\) h\d$/.test(line));

  await t.test('"Open Halvern" and the browser item, read beside four harnesses, keep their meaning when three go', async () => {
    const before = await until(async () => {
      const menu = await app.tray.menu();
      return harnessLines(menu).length === 4 && menu;
    }, { what: 'four harnesses in the menu' });
    const open = idOf(before, 'Open Halvern');
    const browser = idOf(before, 'Open the account view in your browser');
    assert.ok(open !== undefined && browser !== undefined, JSON.stringify(before));

    standin.setModel(modelWith({ harnesses: ['h1'], version: '0.4.2' }));
    const after = await until(async () => {
      const menu = await app.tray.menu();
      return harnessLines(menu).length === 1 && menu;
    }, { what: 'one harness in the menu' });

    await click(open).catch(() => {});
    const shown = await until(async () => {
      if (!running()) return 'ended';
      return (await app.windows()).find((w) => w.name === 'Halvern' && w.mapped && w.height >= 400);
    }, { what: 'the window, opened by the old id of "Open Halvern"' });
    if (shown === 'ended') assert.fail(`the app ended: ${JSON.stringify(await app.ended)}`);
    await click(browser).catch(() => {});
    await until(() => !running() || app.opened().length > 0, { what: 'the browser item to run' });
    assert.ok(running(), 'the app runs');
    assert.deepEqual(app.opened(), ['https://relay.example.test/']);

    // answered by a live app after both Events were handled (Qt takes calls in order)
    assert.ok((await app.tray.menu()).length > 0);
    assert.deepEqual(app.cliRuns(), [], 'no upgrade ran');
    assert.equal(idOf(after, 'Open Halvern'), open, 'an item that stays keeps its id');
    assert.equal(idOf(after, 'Open the account view in your browser'), browser);
  });

  await t.test('the upgrade item\'s id does nothing once the item has gone, also when another upgrade item came', async () => {
    const before = await app.tray.menu();
    const upgrade = idOf(before, UPGRADE);
    assert.ok(upgrade !== undefined, JSON.stringify(readable(before)));

    standin.setModel(modelWith({ harnesses: ['h1'], version: '0.4.3' }));
    await until(async () => idOf(await app.tray.menu(), UPGRADE) === undefined, { what: 'the upgrade item to go' });
    await click(upgrade).catch(() => {});

    standin.setModel(modelWith({ harnesses: FOUR, version: '0.4.2' }));
    const back = await until(async () => {
      const menu = await app.tray.menu();
      return idOf(menu, UPGRADE) !== undefined && harnessLines(menu).length === 4 && menu;
    }, { what: 'an upgrade item again' });
    await click(upgrade).catch(() => {});

    // a live app answers after the clicks were handled; give an upgrade the time to show
    assert.ok((await app.tray.menu()).length > 0);
    await new Promise((done) => setTimeout(done, 1500));
    assert.ok(running(), 'the app runs');
    assert.deepEqual(app.cliRuns(), [], 'no upgrade ran');
    assert.doesNotMatch(app.stderr(), /upgrade/i);
    assert.deepEqual(app.opened(), ['https://relay.example.test/'], 'nothing else opened');
    assert.notEqual(idOf(back, UPGRADE), upgrade, 'an item that comes gets a new id');
  });

  await t.test('"Quit" still ends the app with status 0', async () => {
    await app.tray.choose('Quit');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
  });
});
