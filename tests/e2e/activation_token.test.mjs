// Each way of opening the window hands the window program the token its request came with, so
// that a desktop which keeps other programs from stealing the keyboard lets the window come
// forward: the tray host's (ProvideXdgActivationToken before a menu click or a primary click) and
// a launcher's (Activate's platform data). The window program here is a recorder that speaks the
// pair's protocol and notes every line the tray writes to it.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import dbus from 'dbus-next';
import { appBinary, startApp, WINDOW_PROGRAM } from './lib/app.mjs';
import { until } from '../lib/wait.mjs';

const { Variant } = dbus;
const ITEM = 'org.kde.StatusNotifierItem';
const APP_ID = 'dev.halvern.Tray';

/// A copy of the app beside a window program that says hello, acknowledges each open and writes
/// each line it reads to `log`.
function appWithRecorder() {
  const dir = mkdtempSync(join(tmpdir(), 'halvern-token-'));
  const log = join(dir, 'lines.log');
  copyFileSync(appBinary(), join(dir, 'halvern-tray'));
  chmodSync(join(dir, 'halvern-tray'), 0o755);
  writeFileSync(
    join(dir, WINDOW_PROGRAM),
    `#!/bin/sh
printf '{"protocol":1,"type":"hello","version":"0.0.0-recorder"}\\n'
while IFS= read -r line; do
  printf '%s\\n' "$line" >> '${log}'
  id=$(printf '%s\\n' "$line" | sed -n 's/.*"id":\\([0-9]*\\).*/\\1/p')
  printf '{"id":%s,"type":"opened"}\\n' "$id"
done
`,
    { mode: 0o755 },
  );
  const opens = () =>
    existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  return { binary: join(dir, 'halvern-tray'), opens, close: () => rmSync(dir, { recursive: true, force: true }) };
}

test('every way of opening passes on the token it came with, once', async (t) => {
  const recorder = appWithRecorder();
  t.after(() => recorder.close());
  const app = await startApp({ binary: recorder.binary });
  t.after(() => app.close());
  const provide = (token) => app.panel.call(app.tray.service, app.tray.path, ITEM, 'ProvideXdgActivationToken', 's', [token]);
  const nextOpen = async (count) => (await until(() => recorder.opens().length >= count && recorder.opens(), { what: `open ${count}` }))[count - 1];

  await provide('menu-token');
  await app.tray.choose('Open Halvern');
  assert.equal((await nextOpen(1)).activation_token, 'menu-token');

  await provide('click-token');
  await app.tray.activate();
  assert.equal((await nextOpen(2)).activation_token, 'click-token');

  // the host's token was for the click it came before, and is not used again
  await app.tray.choose('Open Halvern');
  assert.equal('activation_token' in (await nextOpen(3)), false);

  const appPath = '/dev/halvern/Tray';
  await app.panel.call(APP_ID, appPath, 'org.freedesktop.Application', 'Activate', 'a{sv}', [
    { 'activation-token': new Variant('s', 'launcher-token'), 'desktop-startup-id': new Variant('s', 'launcher-token') },
  ]);
  assert.equal((await nextOpen(4)).activation_token, 'launcher-token');
  await app.panel.call(APP_ID, appPath, 'org.freedesktop.Application', 'Activate', 'a{sv}', [
    { 'desktop-startup-id': new Variant('s', 'x11-id_TIME42') },
  ]);
  assert.equal((await nextOpen(5)).activation_token, 'x11-id_TIME42');
  await app.panel.call(APP_ID, appPath, 'org.freedesktop.Application', 'Activate', 'a{sv}', [{}]);
  assert.equal('activation_token' in (await nextOpen(6)), false);
});
