// The app inside a person's session: a logout's SIGTERM (to the tray, or to both its programs at
// once, as a user manager stopping the unit or `pkill halvern-tray` sends it), a terminal's
// Ctrl+C (SIGINT to the whole process group) and SIGHUP end it the way Quit does, letting a
// daemon operation in progress finish; a second SIGTERM ends it at once, and the operation's
// command line still runs to its end; with no tray it never runs on unseen; and what it starts
// (the browser, the daemon's command line) gets the environment it was started with, not the web
// engine's settings.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { mainWindow, pageLoaded, processTree, startApp, windowPid } from './lib/app.mjs';
import { appWithMenuUpgrade, appWithPageUpgrade, assertUpgraded, endedWithin, waitsForTheUpgradeThenEnds, WAITING } from './lib/upgrade.mjs';
import { ended } from './lib/procs.mjs';
import { until } from '../lib/wait.mjs';

for (const signal of ['SIGTERM', 'SIGHUP']) {
  test(`${signal} while the menu's upgrade runs: the upgrade finishes, then the app ends with 0`, async (t) => {
    const { app, upgrade } = await appWithMenuUpgrade(t);
    process.kill(app.child.pid, signal);
    await waitsForTheUpgradeThenEnds(app, upgrade);
    assert.match(app.stderr(), /^upgrade: holding\n[^]*^upgraded to v0\.4\.4$/m);
  });
}

test('SIGTERM while the page\'s upgrade runs: the window goes at once, the upgrade finishes, nothing is left', async (t) => {
  const { app, upgrade, window } = await appWithPageUpgrade(t);
  const tree = processTree(app.child.pid);
  process.kill(app.child.pid, 'SIGTERM');
  await until(async () => !(await mainWindow(app)).mapped, { what: 'the window to hide' });
  await waitsForTheUpgradeThenEnds(app, upgrade);
  await until(() => ended(window), { what: 'the window program to end' });
  // The web engine's helpers end on their own once the window program has gone, a moment after.
  for (const pid of tree) await until(() => ended(pid), { what: `process ${pid} of the app to end` });
});

test('SIGTERM to the tray and the window program together while the page\'s upgrade runs: the upgrade finishes, the app ends with 0, nothing is left', async (t) => {
  const { app, upgrade, window } = await appWithPageUpgrade(t);
  const tree = processTree(app.child.pid);
  // What a user manager stopping the unit, or `pkill halvern-tray`, does.
  process.kill(window, 'SIGTERM');
  process.kill(app.child.pid, 'SIGTERM');
  await until(async () => !(await app.windows()).some((w) => w.name === 'Halvern' && w.mapped), { what: 'the window to go' });
  await waitsForTheUpgradeThenEnds(app, upgrade);
  await until(() => ended(window), { what: 'the window program to end' });
  // The web engine's helpers end on their own once the window program has gone, a moment after.
  for (const pid of tree) await until(() => ended(pid), { what: `process ${pid} of the app to end` });
  assert.doesNotMatch(app.stderr(), /window process (crashed|was ended|ended with)/);
});

test('Ctrl+C in the terminal (SIGINT to the whole group) reaches only the tray, and the upgrade finishes', async (t) => {
  const { app, upgrade, window } = await appWithPageUpgrade(t);
  // What a terminal does: the signal to every process of its foreground group.
  process.kill(-app.child.pid, 'SIGINT');
  await waitsForTheUpgradeThenEnds(app, upgrade);
  await until(() => ended(window), { what: 'the window program to end' });
});

// The command line outlives the programs that started it (its output does not go through a pipe
// to them).
for (const { what, start, signalled } of [
  { what: "the menu's upgrade", start: appWithMenuUpgrade, signalled: ({ app }) => [app.child.pid] },
  { what: "the page's upgrade", start: appWithPageUpgrade, signalled: ({ app, window }) => [window, app.child.pid] },
]) {
  test(`a second SIGTERM while the quit waits for ${what} ends the app at once; the command line still runs to its end`, async (t) => {
    const started = await start(t);
    const { app, upgrade } = started;
    const pids = signalled(started);
    for (const pid of pids) process.kill(pid, 'SIGTERM');
    await until(() => WAITING.test(app.stderr()), { what: 'the line saying quitting waits' });
    for (const pid of pids) process.kill(pid, 'SIGTERM');
    assert.deepEqual(await endedWithin(app, 5000), { code: null, signal: 'SIGTERM' });
    await until(() => pids.every(ended), { what: 'every signalled program to end', timeout: 5000 });
    upgrade.release();
    await until(upgrade.ended, { what: 'the command line to end' });
    assert.ok(upgrade.done(), 'the command line ran to its end');
    assertUpgraded(app.home);
  });
}

test('no tray: a window program killed after it showed ends the app, which says why', async (t) => {
  const app = await startApp({ tray: false });
  t.after(() => app.close());
  await pageLoaded(app);
  const window = windowPid(app);
  const tree = processTree(app.child.pid);
  process.kill(window, 'SIGKILL');
  const how = await endedWithin(app);
  assert.equal(how.code, 1, `${JSON.stringify(how)}\n${app.stderr()}`);
  assert.match(app.stderr(), /^halvern-tray: no system tray is available and the window is gone; quitting$/m);
  await sleep(500);
  for (const pid of tree) assert.ok(ended(pid), `process ${pid} of the app still runs`);
});

// Also where the person set the web engine's own variables themselves: the window program's
// engine gets its settings, what it starts gets the person's values back.
for (const [name, person] of [
  ['', {}],
  [' and the engine\'s variables the person set', { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-features=Translate', QT_QUICK_BACKEND: 'software' }],
]) {
  test(`the browser and the daemon's command line get the environment the app was started with${name}`, async (t) => {
    const root = mkdtempSync(join(tmpdir(), 'halvern-env-'));
    const bin = join(root, 'bin');
    mkdirSync(bin);
    // Records, from each start, the environment it was given.
    const record = (name) => `#!/bin/sh\nenv > '${join(root, name)}'.$$\nprintf '%s\\n' '${join(root, name)}.'$$ >> '${join(root, 'runs')}'\n`;
    writeFileSync(join(bin, 'xdg-open'), record('xdg-open'), { mode: 0o755 });
    const app = await startApp({
      show: '',
      env: { PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`, ...person },
      prepare(home) {
        mkdirSync(join(home, '.local/bin'), { recursive: true });
        writeFileSync(join(home, '.local/bin/halvern'), `${record('halvern')}echo restarted\n`, { mode: 0o755 });
      },
    });
    t.after(async () => {
      await app.close();
      rmSync(root, { recursive: true, force: true });
    });
    const started = parseEnvironment(readFileSync(`/proc/${app.child.pid}/environ`, 'utf8').split('\0'));
    for (const [variable, value] of Object.entries(person)) assert.equal(started[variable], value);

    await pageLoaded(app);
    // From the window program: the page's browser opening and a run of the command line.
    await app.page.evaluate('halvernBridge.invoke("open_url", { url: "https://example.com/" })');
    assert.deepEqual(await app.page.evaluate('halvernBridge.invoke("restart_daemon", {})'), 'restarted');
    // From the tray: the account view.
    await app.tray.choose('Open the account view in your browser');
    const runs = await until(() => {
      try {
        const lines = readFileSync(join(root, 'runs'), 'utf8').split('\n').filter(Boolean);
        return lines.length >= 3 && lines;
      } catch {
        return false;
      }
    }, { what: 'two openings and a command line' });

    // What a shell adds of its own.
    const shells = new Set(['PWD', 'OLDPWD', 'SHLVL', '_']);
    const want = Object.entries(started).filter(([variable]) => !shells.has(variable)).map(([n, v]) => `${n}=${v}`).sort();
    for (const file of runs) {
      const given = parseEnvironment(readFileSync(file, 'utf8').split('\n'));
      const got = Object.entries(given).filter(([variable]) => !shells.has(variable)).map(([n, v]) => `${n}=${v}`).sort();
      assert.deepEqual(got, want, `${file}: not the environment the app was started with`);
    }
  });
}

function parseEnvironment(lines) {
  const env = {};
  for (const line of lines) {
    const at = line.indexOf('=');
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
  }
  return env;
}
