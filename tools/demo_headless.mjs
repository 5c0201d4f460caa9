#!/usr/bin/env node
// The demo without a display: the app and the stand-in daemon (scenario demo) on a private Xvfb
// display and session bus, with a StatusNotifierWatcher so the tray is exported. Once the page
// shows the daemon's data it writes screenshots of the window and of the open tray menu, then
// ends everything it started.
//
//   node tools/demo_headless.mjs --app build/demo/src/main/halvern-tray --out out/demo

import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Page } from '../tests/e2e/lib/cdp.mjs';
import { Panel, startBus } from '../tests/e2e/lib/dbus.mjs';
import { capture, launch, stop } from '../tests/e2e/lib/procs.mjs';
import { until } from '../tests/e2e/lib/wait.mjs';
import { startXvfb, topWindows } from '../tests/e2e/lib/xserver.mjs';
import { startStandin } from '../tests/standin/daemon.mjs';

const run = promisify(execFile);
const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

const app = resolve(option('--app', join(REPO, 'build/demo/src/main/halvern-tray')));
const out = resolve(option('--out', join(REPO, 'out/demo')));

async function freePort() {
  const server = net.createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

async function screenshot(display, windowId, file) {
  await run('import', ['-window', windowId, file], { env: { ...process.env, DISPLAY: display } });
  console.log(`demo: wrote ${file}`);
}

const cleanups = [];
const root = mkdtempSync(join(tmpdir(), 'halvern-demo-'));
cleanups.push(() => rmSync(root, { recursive: true, force: true }));

try {
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  const busDir = join(root, 'bus');
  const fakeBin = join(root, 'bin');
  for (const dir of [home, runtime, busDir, fakeBin]) mkdirSync(dir, { mode: 0o700 });
  mkdirSync(out, { recursive: true });
  // Nothing to open links in on a bare display: note them instead of starting a browser.
  writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\necho "demo: would open $1" >&2\n`, { mode: 0o755 });

  const xvfb = await startXvfb();
  cleanups.push(() => xvfb.close());
  const bus = await startBus(busDir);
  cleanups.push(() => bus.close());
  const panel = await Panel.connect(bus.address);
  cleanups.push(() => panel.close());
  const registered = new Promise((done) => panel.once('item', done));

  const standin = await startStandin({ home, port: 0, scenario: 'demo' });
  cleanups.push(() => standin.close());
  console.log(`demo: stand-in daemon at ${standin.url}, HOME=${home}`);

  const debugPort = await freePort();
  const env = {
    PATH: `${fakeBin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    HOME: home,
    LANG: 'C.UTF-8',
    DISPLAY: xvfb.display,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    XDG_RUNTIME_DIR: runtime,
    QT_QPA_PLATFORM: 'xcb',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    HALVERN_TRAY_SHOW_WINDOW: '1',
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const child = launch(app, [], { env, cwd: home, stdio: ['ignore', 'inherit', 'pipe'] });
  const errors = capture(child.stderr);
  cleanups.push(() => stop(child));
  child.ended.then((how) => {
    if (!child.stopping) console.error(`demo: the app ended (${JSON.stringify(how)}):\n${errors.text}`);
  });

  const item = await until(() => Promise.race([registered, child.ended.then(() => null)]), {
    what: 'the tray icon',
  });
  const tray = panel.tray(item);

  // The page has rendered the daemon's data once the machine's name is on it; the tray has
  // caught up once its tooltip is no longer the start-up one.
  const { machine } = await (await fetch(`${standin.url}/api/state`)).json();
  const page = new Page(debugPort);
  cleanups.push(() => page.close());
  await until(
    async () => page.evaluate(`document.body && document.body.innerText.includes(${JSON.stringify(machine.name)})`),
    { what: 'the page to show the daemon', timeout: 90_000 },
  );
  await until(async () => (await tray.tooltip()) !== 'Halvern', { what: 'the tray to show the daemon', timeout: 90_000 });
  await new Promise((done) => setTimeout(done, 1500)); // let fonts and layout settle

  const main = await until(
    async () =>
      (await topWindows(xvfb.display))
        .filter((w) => w.name === 'Halvern' && w.mapped)
        .sort((a, b) => b.width * b.height - a.width * a.height)[0],
    { what: 'the Halvern window' },
  );
  await screenshot(xvfb.display, main.id, join(out, 'window.png'));

  // A panel's left click: the menu pops up at the pointer, here near the top right corner.
  await run('xdotool', ['mousemove', '1180', '8'], { env: { ...process.env, DISPLAY: xvfb.display } });
  await tray.activate(1180, 8);
  const popup = await until(
    async () => (await topWindows(xvfb.display)).find((w) => w.mapped && w.id !== main.id && w.width > 50),
    { what: 'the tray menu to open' },
  );
  await new Promise((done) => setTimeout(done, 500));
  await screenshot(xvfb.display, popup.id, join(out, 'tray-menu.png'));
  child.stopping = true;
} catch (error) {
  console.error(`demo: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup();
    } catch {
      // keep ending the rest
    }
  }
}
