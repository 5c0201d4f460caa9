// The tray and its window as native Wayland clients of weston, opened the way a launcher opens
// the app (org.freedesktop.Application.Activate on the session bus) and closed with the window's
// own Close key. The window is seen from both sides: weston's scene graph (is a top-level
// "Halvern" of app_id dev.halvern.Tray shown) and the page over remote debugging.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageLoaded } from '../e2e/lib/app.mjs';
import { Panel, startBus } from '../e2e/lib/dbus.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { APP_ID, busClient, scratch, startTray, TEST_RUN_LINES, unexplainedLines } from './lib/session.mjs';
import { qt } from './lib/versions.mjs';
import { startWeston } from './lib/weston.mjs';

// The X11 suite's allowance, and one more: this test keeps the debugger on the page while the
// window hides, so the engine says it cannot freeze or discard the hidden page.
const ALLOWED = [...TEST_RUN_LINES, /^setLifecycleState: failed to transition from Active to (Frozen|Discarded) state: DevTools open$/];

test('a launcher opens the window under weston, and it closes and opens again', async (t) => {
  const world = scratch(t);
  const weston = await startWeston(world);
  const bus = await startBus(world.bus);
  world.cleanups.push(() => bus.close());
  // a panel's StatusNotifierWatcher, so the app has a tray and keeps running with its window closed
  const panel = await Panel.connect(bus.address);
  world.cleanups.push(() => panel.close());
  const registered = new Promise((done) => panel.once('item', done));
  const app = await startTray(world, {
    display: undefined,
    busAddress: bus.address,
    env: { QT_QPA_PLATFORM: 'wayland', WAYLAND_DISPLAY: weston.socket },
  });
  await Promise.race([
    registered,
    app.ended.then((how) => assert.fail(`the app ended (${JSON.stringify(how)}):\n${app.stderr()}`)),
  ]);
  const launcher = await busClient(world, bus.address);
  // the tray item may come before the app owns its name
  await until(() => launcher.hasOwner(APP_ID), { what: `the app to own ${APP_ID}` });
  const shownWindows = () => weston.toplevels();

  const opens = async () => {
    await launcher.activate();
    await untilEqual(shownWindows, [{ title: 'Halvern', appId: APP_ID }]);
    await pageLoaded({ page: app.page });
    await untilEqual(() => app.page.evaluate('document.visibilityState'), 'visible');
  };

  await t.test('Activate shows the window "Halvern" of app_id dev.halvern.Tray with its page', opens);

  await t.test('Ctrl+W closes it: gone from the compositor, its page hidden, the app still running', async () => {
    await weston.keys('ctrl+w');
    await untilEqual(shownWindows, []);
    await untilEqual(() => app.page.evaluate('document.visibilityState'), 'hidden');
    assert.equal(app.child.exitCode, null);
  });

  await t.test('Activate opens it again', opens);

  await t.test('the window program wrote nothing else to standard error', async () => {
    assert.deepEqual(unexplainedLines(app.stderr(), ALLOWED), []);
  });
});

test("logging rules of the person's own leave the engine's start-up lines in place", async (t) => {
  const world = scratch(t);
  const weston = await startWeston(world);
  const bus = await startBus(world.bus);
  world.cleanups.push(() => bus.close());
  const app = await startTray(world, {
    display: undefined,
    busAddress: bus.address,
    // Rules about something else entirely: the window still leaves Qt's log alone. QtWebEngine
    // 6.8 writes its dump at debug level, which Qt leaves off for its own categories: there the
    // person's rules also ask for that level, and the window must not take it back.
    env: {
      QT_QPA_PLATFORM: 'wayland',
      WAYLAND_DISPLAY: weston.socket,
      QT_LOGGING_RULES: qt().engineDumpIsDebug ? 'qt.svg.debug=false;qt.webenginecontext.debug=true' : 'qt.svg.debug=false',
    },
  });
  const launcher = await busClient(world, bus.address);
  await until(() => launcher.hasOwner(APP_ID), { what: `the app to own ${APP_ID}` });
  await launcher.activate();
  await until(() => /^qt\.webenginecontext: /m.test(app.stderr()), { what: `the engine's lines; stderr:\n${app.stderr()}` });
});
