// The window runs only while it can be seen: a tray whose window was never opened runs no web
// engine, a hidden page sends nothing, a command started before a close still finishes, a window
// that dies comes back on the next open, a page whose renderer dies is loaded again, and an app
// with no tray to live in shows its window and quits when it is closed.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from '../standin/daemon.mjs';
import { mainWindow, pageLoaded, processTree, startApp, STANDIN_CLI, windowPid } from './lib/app.mjs';
import { pressKey } from './lib/xserver.mjs';
import { DEADLINE_MS, until } from '../lib/wait.mjs';

const fromPage = (r) => r.headers['x-halvern-client'] === 'app';
const stateRequests = (standin) => standin.requests().filter((r) => r.method === 'GET' && r.path === '/api/state');
const mapped = async (app) => {
  const w = await mainWindow(app);
  return w.mapped && w;
};

test('a window that runs only while it can be seen', async (t) => {
  let standin;
  const app = await startApp({
    carried: true,
    // the daemon's command line takes its time, so a command can still run when the window
    // closes, and starts no daemon of its own
    env: { HALVERN_STANDIN_DELAY: '3', HALVERN_STANDIN_STDOUT: 'service installed' },
    async prepare(home) {
      standin = await startStandin({ home, scenario: 'enrolled' });
    },
  });
  t.after(async () => {
    await app.close();
    await standin.close();
  });

  await t.test('a window never opened: no window process, no web engine, no page requests', async () => {
    await until(() => stateRequests(standin).length >= 2, { what: "the tray's own requests" });
    assert.equal(windowPid(app), null);
    const programs = processTree(app.child.pid).map((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      } catch {
        return '';
      }
    });
    assert.ok(!programs.some((p) => /QtWebEngine/.test(p)), programs.join(' '));
    assert.deepEqual(standin.requests().filter(fromPage), []);
  });

  let first;
  await t.test('"Open Halvern" starts the window on the current state, and the page refreshes', async () => {
    await app.tray.choose('Open Halvern');
    first = await until(() => mapped(app), { what: 'the window' });
    await pageLoaded(app);
    await until(() => app.page.evaluate('document.body.innerText.includes("Running here")'), {
      what: 'the machine view',
    });
    const seen = standin.requests().filter(fromPage).length;
    await until(() => standin.requests().filter(fromPage).length > seen + 3, { what: 'the page refreshing' });
    assert.ok(windowPid(app) > 0);
  });

  await t.test('a hidden window sends no request for 15 s while the tray goes on asking', async () => {
    // a page under a debugger is never discarded: let go of it first, as a person's app has none
    await app.page.close();
    await app.requestClose(first.id);
    await until(async () => !(await mainWindow(app)).mapped, { what: 'the window to hide' });
    // a refresh already on its way may still land
    await sleep(1000);
    standin.clearRequests();
    await sleep(15000);
    assert.deepEqual(standin.requests().filter(fromPage), []);
    assert.ok(stateRequests(standin).length >= 2, 'the tray kept polling');
  });

  await t.test('"Open Halvern" brings the page back, refreshing again', async () => {
    standin.clearRequests();
    await app.tray.choose('Open Halvern');
    const back = await until(() => mapped(app), { what: 'the window again' });
    assert.equal(back.id, first.id, 'the same window, its process still there');
    await pageLoaded(app);
    await until(() => standin.requests().filter(fromPage).length > 3, { what: 'the page refreshing again' });
  });

  await t.test('a command started just before a close runs to its end', async () => {
    const target = join(app.home, '.local/bin/halvern');
    assert.equal(existsSync(target), false);
    await app.page.evaluate('window.installing = halvernBridge.invoke("install_daemon", {port: 47999}).then(String, String); 0');
    await until(() => app.cliRuns().length > 0 || existsSync(target), { what: 'the install to start' });
    await app.page.close();
    await app.requestClose(first.id);
    await until(async () => !(await mainWindow(app)).mapped, { what: 'the window to hide' });
    await until(() => app.cliRuns().some((run) => run.join(' ') === 'service install --port 47999'), {
      what: 'the service install',
    });
    await until(() => existsSync(target), { what: 'the installed binary' });
    assert.deepEqual(readFileSync(target), readFileSync(STANDIN_CLI));
    // once it has answered, the hidden page goes quiet
    await sleep(5000);
    standin.clearRequests();
    await sleep(6000);
    assert.deepEqual(standin.requests().filter(fromPage), []);
  });

  await t.test('a window process that dies is started again by the next open', async () => {
    const pid = windowPid(app);
    assert.ok(pid > 0);
    process.kill(pid, 'SIGKILL');
    await until(() => windowPid(app) === null, { what: 'the window process to go' });
    await until(() => app.stderr().includes('halvern-tray: the window process crashed'), { what: 'the report' });
    assert.equal(app.child.exitCode, null, 'the tray lives on');
    await app.tray.choose('Open Halvern');
    await until(() => mapped(app), { what: 'a new window' });
    await pageLoaded(app);
    assert.notEqual(windowPid(app), pid);
  });

  await t.test('Ctrl+W hides the window, Ctrl+Q quits the app with status 0', async () => {
    const shown = await until(() => mapped(app), { what: 'the window' });
    await pressKey(app.display, 'ctrl+w');
    await until(async () => !(await mainWindow(app)).mapped, { what: 'Ctrl+W to hide the window' });
    assert.equal(app.child.exitCode, null);
    await app.tray.choose('Open Halvern');
    await until(() => mapped(app), { what: 'the window again' });
    await pageLoaded(app);
    assert.ok(shown.id);
    await pressKey(app.display, 'ctrl+q');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
  });
});

test('with no tray to live in, the app shows its window, says why, and a close quits it', async (t) => {
  const app = await startApp({ tray: false });
  t.after(() => app.close());
  const shown = await until(() => mapped(app), { what: 'the window' });
  assert.deepEqual([shown.width, shown.height], [1100, 720]);
  assert.match(app.stderr(), /^halvern-tray: no system tray is available; showing the window instead; closing it quits$/m);
  await pageLoaded(app);
  // nothing would be left on screen to bring the window back
  await app.requestClose(shown.id);
  assert.deepEqual(await Promise.race([app.ended, sleep(DEADLINE_MS).then(() => 'still running')]), { code: 0, signal: null });
});

/// The web engine's renderer processes of the app's window.
function renderers(app) {
  return processTree(windowPid(app)).filter((pid) => {
    try {
      // a process forked from the zygote carries its command line as one title
      return /(?:^|[\0 ])--type=renderer(?:[\0 ]|$)/.test(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
    } catch {
      return false;
    }
  });
}

test('a page whose renderer dies is loaded again, and a renderer that keeps dying is reported', async (t) => {
  const app = await startApp({ show: '' });
  t.after(() => app.close());
  await pageLoaded(app);

  const killRenderers = async () => {
    const pids = await until(() => renderers(app).length > 0 && renderers(app), { what: 'the renderer process' });
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    return pids;
  };
  const freshPage = () =>
    until(
      async () => {
        await pageLoaded(app);
        return (await app.page.evaluate('typeof window.beforeCrash', { timeout: 5000 })) === 'undefined';
      },
      { what: 'the page to be loaded again' },
    );

  await t.test('a killed renderer: the page comes back without a click', async () => {
    await app.page.evaluate('window.beforeCrash = 1');
    const killed = await killRenderers();
    await freshPage();
    assert.ok(renderers(app).every((pid) => !killed.includes(pid)), 'a new renderer');
  });

  await t.test('killed again right after the reload: a page says why instead of a blank window', async () => {
    await app.page.evaluate('window.beforeCrash = 1');
    await killRenderers();
    const text = await until(
      async () => {
        const shown = await app.page.evaluate('document.body && document.body.innerText', { timeout: 5000 });
        return typeof shown === 'string' && /stopped/.test(shown) && shown;
      },
      { what: 'the page saying why' },
    );
    assert.match(text, /killed/);
    assert.ok((await mainWindow(app)).mapped);
  });

  await t.test('the next open loads the page again', async () => {
    await app.tray.choose('Open Halvern');
    await freshPage();
  });
});
