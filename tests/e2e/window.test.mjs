// The window and the page's command bridge, in a build that carries the daemon: shown at launch,
// commands answered, refused from another origin, hidden on close and brought back by the menu.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { mainWindow, pageLoaded, startApp, STANDIN_CLI, windowPid } from './lib/app.mjs';
import { OTHER_SCHEME_LINKS, RAW_CALL_SOURCE, serveForeignPage } from './lib/foreign.mjs';
import { descendants, pipesOf } from './lib/procs.mjs';
import { setTimeout as sleep } from 'node:timers/promises';
import { until, untilEqual } from '../lib/wait.mjs';

// What a test run alone makes the app say: the sandbox is off (QTWEBENGINE_DISABLE_SANDBOX) and the
// remote-debugging port the tests read the page through is open (QtWebEngine 6.8 also says it lets
// any origin use it). Anything else on a first open (the engine's start-up notes, a GPU probe's
// complaints) a person would see too.
const TEST_RUN_LINES = [
  /^Sandboxing disabled by user\.$/,
  /^Added \{--remote-allow-origins=\*\} to command-line arguments to avoid web socket connection errors during remote debugging\.$/,
  /^DevTools listening on ws:\/\/127\.0\.0\.1:\d+\/devtools\/browser\//,
  /^Remote debugging server started successfully\. Try pointing a Chromium-based browser to http:\/\/127\.0\.0\.1:\d+$/,
];

const invoke = (app, name, args) =>
  app.page.evaluate(`halvernBridge.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})`);

// A listener on loopback that counts what it is asked, as another daemon would.
async function countingListener() {
  let asked = 0;
  const server = http.createServer((req, res) => {
    asked += 1;
    res.writeHead(404, { connection: 'close' });
    res.end();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    asked: () => asked,
    close: () =>
      new Promise((done) => {
        server.close(done);
        server.closeAllConnections();
      }),
  };
}

async function appPageAt(app) {
  return until(
    async () => {
      const at = await app.page.evaluate(
        'document.readyState === "complete" && typeof halvernBridge === "object" && location.href',
      );
      return typeof at === 'string' && at.startsWith('halvern:') ? at : null;
    },
    { what: 'the app page to load' },
  );
}

test('a shown window with a carried daemon', async (t) => {
  const app = await startApp({
    show: '',
    carried: true,
    prepare(home) {
      mkdirSync(join(home, '.halvern'));
      writeFileSync(join(home, '.halvern/daemon.addr'), '  http://127.0.0.1:65530\n');
    },
  });
  const foreign = await serveForeignPage();
  t.after(async () => {
    await foreign.close();
    await app.close();
  });
  let shown;

  await t.test('an empty HALVERN_TRAY_SHOW_WINDOW shows the window "Halvern" at 1100 x 720', async () => {
    shown = await until(async () => {
      const w = await mainWindow(app);
      return w.mapped && w;
    }, { what: 'the window to be mapped' });
    assert.deepEqual([shown.width, shown.height], [1100, 720]);
    const href = await pageLoaded(app);
    // the address file's text, trimmed, appended as it is
    assert.match(href, /\/index\.html\?daemon=http:\/\/127\.0\.0\.1:65530$/);
    await untilEqual(() => app.page.evaluate('document.visibilityState'), 'visible');
    assert.deepEqual(await app.page.evaluate('[innerWidth, innerHeight]'), [1100, 720]);
  });

  await t.test('the first open leaves standard error quiet', async () => {
    await pageLoaded(app);
    const said = app.stderr().split('\n').filter((line) => line.trim() && !TEST_RUN_LINES.some((p) => p.test(line)));
    assert.deepEqual(said, []);
  });

  await t.test("the web engine's helper processes hold none of the tray's pipes", async () => {
    await pageLoaded(app);
    const window = windowPid(app);
    assert.ok(window, 'the window program runs');
    const trays = pipesOf(app.child.pid);
    // The window program itself speaks to the tray through pipes the tray holds the other ends of,
    // and keeps nothing of them on its standard input and output.
    assert.ok([...pipesOf(window)].some((p) => trays.has(p)), 'the window shares its protocol pipes with the tray');
    assert.deepEqual([0, 1].map((fd) => readlinkSync(`/proc/${window}/fd/${fd}`)), ['/dev/null', '/dev/null']);
    const helpers = descendants(window).filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`).endsWith('/QtWebEngineProcess');
      } catch {
        return false;
      }
    });
    assert.ok(helpers.length >= 2, `the web engine's helpers run (${helpers.length})`);
    for (const helper of helpers) {
      assert.deepEqual([...pipesOf(helper)].filter((p) => trays.has(p)), [], `helper ${helper}`);
    }
  });

  await t.test('the bridge answers known commands and refuses unknown names', async () => {
    await appPageAt(app);
    assert.equal(
      await app.page.evaluate('halvernBridge.invoke("app_info", {}).then(JSON.stringify)'),
      '{"min_daemon":"0.4.3","version":"0.2.0"}',
    );
    assert.equal(await invoke(app, 'daemon_bundled', {}), true);
    for (const name of ['nope', 'App_Info']) {
      assert.deepEqual(await invoke(app, name, {}), { thrown: `Command ${name} not found` });
    }
  });

  await t.test('install_daemon copies the carried binary into HOME and starts its service', async () => {
    const target = join(app.home, '.local/bin/halvern');
    assert.equal(
      await invoke(app, 'install_daemon', { port: 47123 }),
      `installed ${target} and started the service\nservice installed; daemon listening on http://127.0.0.1:47123`,
    );
    assert.equal(statSync(target).mode & 0o777, 0o755);
    assert.deepEqual(readFileSync(target), readFileSync(STANDIN_CLI));
    // No staging file is left; the lock file that makes operations take turns stays.
    assert.deepEqual(readdirSync(join(app.home, '.local/bin')).sort(), ['.halvern.lock', 'halvern']);
    assert.deepEqual(app.cliRuns(), [['service', 'install', '--port', '47123']]);

    const refused = await invoke(app, 'install_daemon', { port: -1 });
    assert.ok(refused.thrown?.startsWith('invalid args `port` for command `install_daemon`: '), String(refused.thrown));
    assert.equal(app.cliRuns().length, 1, 'a refused port runs nothing');
  });

  await t.test('restart_daemon and upgrade_daemon run the installed command line', async () => {
    for (const [name, argv, text] of [
      ['restart_daemon', ['service', 'install'], 'service installed; daemon listening on http://127.0.0.1:47123'],
      ['upgrade_daemon', ['upgrade'], 'halvern is up to date (v0.4.3)'],
    ]) {
      assert.equal(await invoke(app, name, {}), text, name);
      assert.deepEqual(app.cliRuns().at(-1), argv, name);
    }
  });

  await t.test('a page of another origin in the window reaches neither the bridge nor its transport', async (t) => {
    const appPage = await appPageAt(app);
    const opened = app.opened().length;
    const runs = app.cliRuns().length;
    const verdictOn = (path) =>
      until(
        () => app.page.evaluate(`location.pathname === ${JSON.stringify(path)} && window.foreignVerdict?.done && window.foreignVerdict`),
        { what: `the foreign page ${path}` },
      );
    // A refused navigation leaves the foreign page in place; a slip would show within a second.
    const stillForeign = async (path) => {
      await sleep(1500);
      assert.equal(await app.page.evaluate('location.origin + location.pathname'), foreign.origin + path);
      assert.equal(await app.page.evaluate('typeof window.halvernBridge'), 'undefined');
    };
    const cases = [
      ['raw web-channel calls', '/raw', undefined],
      ['raw calls, then back to the app page in the same task', '/raw-back', appPage],
      ['the app page with a daemon of its own', '/nav', `halvern://app/index.html?daemon=${foreign.origin}`],
    ];
    for (const [what, path, to] of cases) {
      await t.test(what, async () => {
        // the app page sends the window away, as it does for the account view
        await app.page.evaluate(`location.href = ${JSON.stringify(foreign.url(path, to))}; true`);
        assert.deepEqual(await verdictOn(path), { bridge: 'undefined', transport: false, answers: [], done: true });
        await stillForeign(path);
      });
    }
    assert.equal(app.opened().length, opened, 'nothing reached the URL opener');
    assert.equal(app.cliRuns().length, runs, 'no command line ran');
  });

  await t.test("a relay's redirect into the app origin brings no app page for another daemon", async (t) => {
    const other = await countingListener();
    t.after(() => other.close());
    await app.tray.choose('Open Halvern');
    const own = await appPageAt(app);
    const redirects = foreign.served().filter((p) => p === '/redirect').length;
    const to = `halvern://app/index.html?daemon=${other.origin}`;
    // the app page sends the window to the account view, which answers with the redirect
    await app.page.evaluate(`location.href = ${JSON.stringify(foreign.url('/redirect', to))}; true`);
    await until(() => foreign.served().filter((p) => p === '/redirect').length > redirects, { what: 'the redirect' });
    // A page that got in would ask its daemon within a second.
    await sleep(1500);
    const at = await app.page.evaluate('location.href');
    if (at.includes(other.origin)) {
      const refused = await invoke(app, 'app_info', {});
      assert.deepEqual(refused, { thrown: 'Command app_info not allowed by ACL' });
    }
    assert.equal(at, own, 'the app page stays where it was');
    assert.equal(other.asked(), 0, 'the other listener was asked nothing');
    assert.equal((await invoke(app, 'app_info', {})).version, '0.2.0', 'the app page keeps its bridge');
  });

  await t.test('links to other schemes on a foreign page, clicked, reach no program of the system', async () => {
    await app.tray.choose('Open Halvern');
    await appPageAt(app);
    const opened = app.opened().length;
    await app.page.evaluate(`location.href = ${JSON.stringify(foreign.url('/links'))}; true`);
    await until(() => app.page.evaluate('location.pathname === "/links" && document.readyState === "complete"'), {
      what: 'the foreign page',
    });
    for (const [id, href] of OTHER_SCHEME_LINKS) {
      const redirects = foreign.served().filter((p) => p === '/redirect').length;
      const box = await app.page.evaluate(
        `(() => { const r = document.getElementById(${JSON.stringify(id)}).getBoundingClientRect();` +
          ' return [r.left + r.width / 2, r.top + r.height / 2]; })()',
      );
      // real input: the engine takes it as the person's click, as it would a click on screen
      for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
        await app.page.send('Input.dispatchMouseEvent', { type, x: box[0], y: box[1], button: 'left', clickCount: 1 });
      }
      await until(() => app.page.evaluate(`window.trustedClicks.includes(${JSON.stringify(id)})`), {
        what: `the click on ${id}`,
      });
      if (href.startsWith('/redirect')) {
        await until(() => foreign.served().filter((p) => p === '/redirect').length > redirects, {
          what: `the redirect of ${id}`,
        });
      }
    }
    // xdg-open, run for an address the window let go, would have written within a second
    await sleep(1500);
    assert.deepEqual(app.opened().slice(opened), []);
    assert.equal(await app.page.evaluate('location.origin + location.pathname'), foreign.origin + '/links');
  });

  await t.test('the same raw call from the app page\'s own bridge world does run', async () => {
    await app.tray.choose('Open Halvern');
    await appPageAt(app);
    const answer = await until(
      () =>
        app.page.evaluateInIsolatedWorld(
          `(${RAW_CALL_SOURCE})(qt.webChannelTransport, 'control', 'open_url', { url: 'https://control.example.test/' })`,
        ),
      { what: 'the raw call in the bridge world' },
    );
    assert.deepEqual(answer, { ok: true, value: null });
    await until(() => app.opened().includes('https://control.example.test/'), { what: 'the control URL opened' });
  });

  await t.test('closing the window hides it and the app keeps running', async () => {
    app.page.close();
    await app.requestClose(shown.id);
    await until(async () => !(await mainWindow(app)).mapped, { what: 'the window to be unmapped' });
    assert.equal(app.child.exitCode, null);
    assert.ok((await app.tray.menu()).length > 0, 'the tray still answers');
  });

  await t.test('"Open Halvern" brings the same window back on a fresh page at the current address', async () => {
    writeFileSync(join(app.home, '.halvern/daemon.addr'), 'http://127.0.0.1:65531\n');
    await app.tray.choose('Open Halvern');
    const back = await until(async () => {
      const w = await mainWindow(app);
      return w.mapped && w;
    }, { what: 'the window to be mapped again' });
    assert.equal(back.id, shown.id);
    assert.match(await appPageAt(app), /\/index\.html\?daemon=http:\/\/127\.0\.0\.1:65531$/);
    assert.equal(await app.page.evaluate('typeof window.foreignVerdict'), 'undefined');

    // also reloads a page that is already on show
    await app.page.evaluate('window.beforeOpen = 1');
    await app.tray.choose('Open Halvern');
    await until(() => app.page.evaluate('typeof window.beforeOpen === "undefined"'), { what: 'a reload' });
    await appPageAt(app);
  });

  await t.test('"Quit" ends the app with status 0', async () => {
    await app.tray.choose('Quit');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
  });
});
