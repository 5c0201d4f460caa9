// The shell's own promises, seen from outside: the tray asks the daemon every 5 s, the account
// view falls back to the default relay without a machine file, and a start without a display
// ends with the start-up failure text and status 101.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { startStandin } from '../standin/daemon.mjs';
import { appBinary, startApp } from './lib/app.mjs';
import { capture, launch, stop } from './lib/procs.mjs';
import { DEADLINE_MS, until, untilEqual } from '../lib/wait.mjs';

/// The default relay the app under test was built with: its build's CMake cache says, else the
/// shipped default.
function defaultRelay(binary) {
  const cache = join(dirname(binary), '../CMakeCache.txt');
  const line = existsSync(cache)
    ? readFileSync(cache, 'utf8').split('\n').find((l) => l.startsWith('HALVERN_DEFAULT_RELAY_URL:'))
    : undefined;
  return line ? line.slice(line.indexOf('=') + 1) : 'https://halvern.dev';
}

test('a tray beside a daemon, in a home without a machine file', async (t) => {
  let standin;
  const app = await startApp({
    async prepare(home) {
      // Not enrolled: the stand-in writes no machine file.
      standin = await startStandin({ home, scenario: 'fresh' });
    },
  });
  t.after(async () => {
    await app.close();
    await standin?.close();
  });

  await t.test('the tray asks for the state every 5 s, within a second', async () => {
    // The page asks too, from its own origin; the tray's requests carry none.
    const trayStates = () => standin.requests().filter((r) => r.path === '/api/state' && r.headers.origin === undefined);
    const asked = await until(() => trayStates().length >= 4 && trayStates(), { what: 'four state requests from the tray' });
    const at = asked.slice(0, 4).map((r) => Date.parse(r.time));
    const gaps = at.slice(1).map((time, i) => time - at[i]);
    for (const gap of gaps) assert.ok(Math.abs(gap - 5000) <= 1000, `gaps between state requests: ${gaps.join(', ')} ms`);
  });

  await t.test('"Open the account view in your browser" opens the default relay plus "/"', async () => {
    assert.equal(existsSync(join(app.home, '.halvern/machine.json')), false);
    await app.tray.choose('Open the account view in your browser');
    await untilEqual(() => app.opened(), [`${defaultRelay(appBinary())}/`]);
  });
});

test('without a display the app says why on standard error and ends with status 101', async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'halvern-e2e-'));
  // Neither an X display nor a Wayland one, and no platform chosen for Qt.
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: root, LANG: 'C.UTF-8', XDG_RUNTIME_DIR: root, QTWEBENGINE_DISABLE_SANDBOX: '1' };
  const child = launch(appBinary(), [], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  const errors = capture(child.stderr);
  t.after(async () => {
    await stop(child);
    rmSync(root, { recursive: true, force: true });
  });
  const timeout = new Promise((_, fail) => setTimeout(() => fail(new Error(`still running after ${DEADLINE_MS} ms:\n${errors.text}`)), DEADLINE_MS).unref());
  const ended = await Promise.race([child.ended, timeout]);
  assert.deepEqual(ended, { code: 101, signal: null }, errors.text);
  // Qt's own warnings may come first; its fatal message, which can run over several lines, is
  // written once, after the prefix.
  assert.match(errors.text, /(?:^|\n)run the tray app: \S/);
  assert.equal(errors.text.split('run the tray app: ').length, 2, errors.text);
});
