// A package upgrade under the running app: the package manager renames the new programs over the
// old ones while the tray runs. A window program of the same protocol is driven whatever its
// version; a new build of another protocol makes the tray start that build in its place, which
// shows the window the click asked for. The other builds are the test builds of
// tests/variants (the same sources, linked as another version or protocol).
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, renameSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { appBinary, mainWindow, pageLoaded, startApp, windowPid, WINDOW_PROGRAM } from './lib/app.mjs';
import { ended } from './lib/procs.mjs';
import { until } from '../lib/wait.mjs';

const APP_ID = 'dev.halvern.Tray';
const VARIANTS = resolve(dirname(appBinary()), '../test-variants');

/// What a package manager does: the new file beside the old, then renamed over it in one step.
function upgradeTo(app, variant, programs) {
  const dir = dirname(app.binary);
  for (const program of programs) {
    const staged = join(dir, `.${program}.new`);
    copyFileSync(join(VARIANTS, variant, program), staged);
    renameSync(staged, join(dir, program));
  }
}

/// The window program ended, as it is a minute after a close. `pid`: taken before its file was
/// replaced (the process's exe then reads as deleted).
async function endWindowProgram(app, pid = windowPid(app)) {
  await app.page.close();
  process.kill(pid, 'SIGKILL');
  await until(() => ended(pid), { what: 'the window program to end' });
}

async function windowShownWithPage(app) {
  await until(async () => (await mainWindow(app)).mapped, { what: 'the window on screen' });
  await pageLoaded(app);
}

const activate = (app) => app.panel.call(APP_ID, '/dev/halvern/Tray', 'org.freedesktop.Application', 'Activate', 'a{sv}', [{}]);

async function startCopiedApp(t, options = {}) {
  if (!existsSync(VARIANTS)) {
    t.skip(`no test builds in ${VARIANTS}`);
    return null;
  }
  // A copy of the programs the test may replace; the build's own stay as they are.
  const app = await startApp({ carried: true, ...options });
  app.binary = join(app.root, 'app/halvern-tray');
  t.after(() => app.close());
  return app;
}

test('a newer window program of this protocol is driven: Open and the launcher show it', async (t) => {
  const app = await startCopiedApp(t, { show: '' });
  if (!app) return;
  await pageLoaded(app);
  const old = windowPid(app);
  upgradeTo(app, 'other-version', [WINDOW_PROGRAM]);
  await endWindowProgram(app, old);

  await app.tray.choose('Open Halvern');
  await windowShownWithPage(app);
  assert.match(app.stderr(), /window program .* is version 9\.9\.0 and this tray version \S+; both speak protocol 1/);

  await endWindowProgram(app);
  await activate(app);
  await windowShownWithPage(app);
  assert.equal(app.child.exitCode, null, app.stderr());
});

test('a new build of another protocol: the app starts it in its place, and the window shows', async (t) => {
  const app = await startCopiedApp(t);
  if (!app) return;
  const pid = app.child.pid;

  // Mid-upgrade: only the window program is new. The tray hears another protocol and starts
  // itself again, but it is still the old build, so it says what is wrong and does not loop.
  upgradeTo(app, 'other-protocol', [WINDOW_PROGRAM]);
  let registered = new Promise((done) => app.panel.once('item', done));
  await app.tray.choose('Open Halvern');
  await until(() => /install the app again/.test(app.stderr()), { what: 'the old build giving up on the window' });
  assert.match(app.stderr(), /a new build of the app was installed while it ran; starting it$/m);
  assert.equal((app.stderr().match(/starting it$/gm) ?? []).length, 1, app.stderr());
  let item = await registered;

  // The upgrade completes: the tray program is new too. The click finds it and the new build
  // shows the window.
  upgradeTo(app, 'other-protocol', ['halvern-tray']);
  registered = new Promise((done) => app.panel.once('item', done));
  await app.panel.tray(item).choose('Open Halvern');
  item = await registered;
  await windowShownWithPage(app);
  assert.equal(app.child.pid, pid, 'started in place of the old one');
  assert.equal(app.child.exitCode, null, app.stderr());
  assert.equal((app.stderr().match(/starting it$/gm) ?? []).length, 2, app.stderr());
  // The new build drives its own window program: no complaint about another protocol since.
  const after = app.stderr().split(/starting it\n/).pop();
  assert.doesNotMatch(after, /protocol/, after);
});
