// The tray's menu changes at every poll while a busy panel keeps many DBusMenu calls in flight.
// Qt 6.4's D-Bus thread queues each call for the UI thread before the app sees it, so anything the
// app does to the exported menu meets calls already on their way; a menu object (or Qt's adaptor
// for it) freed under them is used after free. The tray runs with the ASan runtime preloaded as
// its allocator alone: freed memory is filled and not handed out again at once, so such a use
// crashes at the first occurrence instead of now and then.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import dbus from 'dbus-next';
import { startStandin } from '../standin/daemon.mjs';
import { appBinary, startApp, WINDOW_PROGRAM, windowPid } from './lib/app.mjs';
import { shownText } from './lib/dbus.mjs';
import { MenuStress } from './lib/panel.mjs';
import { until } from '../lib/wait.mjs';

const { Variant } = dbus;
const STRESS_MS = 60_000;

/// The ASan runtime of the machine's compiler, to preload as an allocator.
function asanRuntime() {
  let found = '';
  try {
    found = execFileSync('gcc', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).trim();
  } catch (error) {
    throw new Error(`cannot ask gcc for libasan.so: ${error.message}`);
  }
  // gcc echoes the bare name back when it has no such file
  if (!found.startsWith('/') || !existsSync(found)) {
    throw new Error(`no ASan runtime (gcc -print-file-name=libasan.so said ${JSON.stringify(found)}): install libasan8`);
  }
  return realpathSync(found);
}

const PRELOAD = {
  LD_PRELOAD: asanRuntime(),
  ASAN_OPTIONS: 'verify_asan_link_order=0:detect_leaks=0:max_free_fill_size=4096:free_fill_byte=85:handle_segv=0',
};

/// A copy of the app whose window program, beside it, is a wrapper that drops the preload: the
/// tray hands its environment to the window program (which a menu about to show starts), and
/// the web engine is not what is under test.
function appWithPlainWindow(binary) {
  const dir = mkdtempSync(join(tmpdir(), 'halvern-stress-app-'));
  const windowProgram = join(dirname(binary), WINDOW_PROGRAM);
  assert.ok(!windowProgram.includes("'"), `a path the wrapper can quote: ${windowProgram}`);
  copyFileSync(binary, join(dir, 'halvern-tray'));
  chmodSync(join(dir, 'halvern-tray'), 0o755);
  const names = Object.keys(PRELOAD).join(' ');
  writeFileSync(join(dir, WINDOW_PROGRAM), `#!/bin/sh\nunset ${names}\nexec '${windowProgram}' "$@"\n`, { mode: 0o755 });
  return { binary: join(dir, 'halvern-tray'), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Harness counts by step: a permutation of 0..6, so any two of seven steps in a row differ and
// the menu both grows and shrinks (items added and removed, not only renamed).
const HARNESS_COUNTS = [2, 5, 1, 4, 0, 3, 6];

/// What the daemon reports at a step: harnesses named after the step (so a layout read back
/// shows which step it came from), their count changing, the machine's name (the tooltip)
/// changing, and every third step an old version (the upgrade item comes and goes).
function modelAt(step) {
  return {
    state: {
      enrolled: true,
      machine: { name: `box-${step}`, relay_url: 'https://relay.example.test' },
      link: { connected: true, refused: [] },
      version: step % 3 === 0 ? '0.4.2' : '0.4.3',
    },
    harnesses: Array.from({ length: HARNESS_COUNTS[step % HARNESS_COUNTS.length] }, (_, i) => ({
      name: `w${step}-${i}`,
      unread: i,
      process: null,
    })),
  };
}

/// Moves the daemon to its next step after every poll the app makes (each poll asks for the
/// harnesses once), so that the next poll finds other answers.
function churn(standin) {
  let step = 0;
  let polls = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      const seen = standin.requests().filter((r) => r.method === 'GET' && r.path === '/api/harnesses').length;
      if (seen > polls) {
        polls = seen;
        standin.setModel(modelAt(++step));
      }
      await sleep(100);
    }
  })();
  return {
    steps: () => step,
    stop: async () => {
      running = false;
      await done;
    },
  };
}

const stepsIn = (layouts) => new Set(layouts.flat().flatMap((label) => [...label.matchAll(/\bw(\d+)-\d+/g)].map((m) => Number(m[1]))));

test('a minute of a busy panel while the menu changes at every poll', async (t) => {
  const copy = appWithPlainWindow(appBinary());
  let standin;
  const app = await startApp({
    binary: copy.binary,
    env: PRELOAD,
    async prepare(home) {
      standin = await startStandin({ home, port: 0, scenario: 'enrolled' });
      standin.setModel(modelAt(0));
    },
  }).catch(async (error) => {
    await standin?.close();
    copy.remove();
    throw error;
  });
  const menuPath = (await app.tray.properties()).Menu;
  let stress;
  let changes;
  t.after(async () => {
    await stress?.stop();
    await changes?.stop();
    await standin?.close();
    await app.close();
    copy.remove();
  });

  await t.test('the app stays up and answers, and every new menu is read back', async (t) => {
    // the tray runs on the preloaded allocator, else this test proves nothing
    assert.match(readFileSync(`/proc/${app.child.pid}/maps`, 'utf8'), /libasan\.so/);
    changes = churn(standin);
    stress = await MenuStress.start(app.busAddress, { service: app.tray.service, path: menuPath });
    const windowEnvs = new Map();
    const end = Date.now() + STRESS_MS;
    let died = null;
    app.ended.then((how) => {
      died = how;
    });
    while (Date.now() < end && !died) {
      const pid = windowPid(app);
      if (pid && !windowEnvs.has(pid)) {
        try {
          windowEnvs.set(pid, readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0'));
        } catch {
          // gone meanwhile
        }
      }
      await sleep(250);
    }
    // The panel stays busy to the end: the quit below hides the icon under its calls too.
    await changes.stop();
    const seen = { calls: stress.calls, signals: stress.signals, steps: changes.steps(), errors: stress.lastErrors };
    t.diagnostic(`seen: ${JSON.stringify({ ...seen, layouts: stress.layouts.length, windows: windowEnvs.size })}`);
    assert.equal(
      died,
      null,
      `the app ended under the stress after ${((Date.now() - app.startedAt) / 1000).toFixed(1)} s: ` +
        `${JSON.stringify(died)}\n${JSON.stringify(seen)}\n${app.stderr().slice(-4000)}`,
    );

    assert.ok(changes.steps() >= 8, `the daemon changed at most polls: ${JSON.stringify(seen)}`);
    assert.ok(stress.calls.GetLayout?.answered >= 100, `GetLayout answered: ${JSON.stringify(seen)}`);
    for (const member of ['AboutToShow', 'Event', 'GetGroupProperties', 'Introspect']) {
      assert.ok(stress.calls[member]?.answered > 0, `${member} answered: ${JSON.stringify(seen)}`);
    }
    assert.ok(stress.signals.LayoutUpdated >= 5, `LayoutUpdated signals: ${JSON.stringify(seen)}`);
    // the harnesses of most steps came back in a layout read after their change
    assert.ok(stepsIn(stress.layouts).size >= 6, `steps read back: ${[...stepsIn(stress.layouts)]}`);

    // A menu about to show starts the window program ahead; the preload stays with the tray.
    assert.ok(windowEnvs.size > 0, 'the window program was started ahead');
    for (const [pid, env] of windowEnvs) {
      assert.deepEqual(env.filter((v) => /^(LD_PRELOAD|ASAN_OPTIONS)=/.test(v)), [], `window program ${pid}`);
    }
    assert.doesNotMatch(app.stderr(), /AddressSanitizer/);
  });

  const running = () => app.child.exitCode === null && app.child.signalCode === null;

  await t.test('an Event on an id the menu no longer holds does nothing, whatever it was', async () => {
    assert.ok(running(), 'the app runs');
    // the daemon's last change has reached the menu (the tooltip follows the items): no id read
    // from here on goes away, so the Quit chosen below stays the one read
    await until(async () => (await app.tray.tooltip()).startsWith(`box-${changes.steps()} `), { what: 'the last change shown' });
    // Harness lines and upgrade items that left took their ids with them: those ids must be
    // dead now, not handed on to another item.
    const stale = stress.staleIds();
    const were = new Set(stale.map((id) => shownText(stress.labelOf(id))));
    assert.ok(were.has('Upgrade the daemon (this app needs v0.4.3 or newer)'), `stale ids were: ${[...were]}`);
    assert.ok([...were].some((label) => /^w\d+-\d+/.test(label)), `stale ids were: ${[...were]}`);
    assert.ok(!were.has('Quit') && !were.has('Open Halvern'), `items that stay keep their ids: ${[...were]}`);
    const errorsBefore = app.stderr().length;
    const now = Math.floor(Date.now() / 1000) >>> 0;
    for (const id of stale) {
      await app.panel
        .call(app.tray.service, menuPath, 'com.canonical.dbusmenu', 'Event', 'isvu', [id, 'clicked', new Variant('i', 0), now])
        .catch(() => {});
    }
    // answered by a live app, after the Events were handled (Qt takes calls in order)
    const after = await app.tray.menu().catch((error) => error);
    assert.ok(Array.isArray(after) && after.some((e) => e.text === 'Quit'), `the menu read afterwards: ${after}`);
    assert.deepEqual(app.opened(), [], 'no browser opened');
    assert.doesNotMatch(app.stderr().slice(errorsBefore), /upgrade/i, 'no upgrade started');
    assert.equal((await app.windows()).filter((w) => w.mapped).length, 0, 'no window shown');
  });

  await t.test('Quit in the menu, with the panel still busy, ends the app with status 0', async () => {
    assert.ok(running(), 'the app runs');
    await app.tray.choose('Quit');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
    assert.doesNotMatch(app.stderr(), /AddressSanitizer/);
  });
});
