#!/usr/bin/env node
// The demo without a display: the app and the stand-in daemon (scenario demo) in the same world
// the end-to-end tests give the app (a private Xvfb display and session bus), beside an XEmbed
// tray, where Qt draws the menu itself on a left click. Once the page shows the daemon's data it
// writes screenshots of the window, of the window once a stand-in desktop portal has said the
// desktop turned dark, and of the open tray menu, then ends everything it started.
//
//   node tools/demo_headless.mjs --app build/demo/bin/halvern-tray --out out/demo

import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import { mainWindow, startApp } from '../tests/e2e/lib/app.mjs';
import { PREFER, startPortal } from '../tests/e2e/lib/portal.mjs';
import { until } from '../tests/lib/wait.mjs';
import { startStandin } from '../tests/standin/daemon.mjs';

const run = promisify(execFile);
const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..');

const { values: options } = parseArgs({ options: { app: { type: 'string' }, out: { type: 'string' } } });
const app = resolve(options.app || join(REPO, 'build/demo/bin/halvern-tray'));
const out = resolve(options.out || join(REPO, 'out/demo'));

async function screenshot(display, windowId, file) {
  await run('import', ['-window', windowId, file], { env: { ...process.env, DISPLAY: display } });
  console.log(`demo: wrote ${file}`);
}

let standin;
let session;
let portal;
try {
  mkdirSync(out, { recursive: true });
  session = await startApp({
    show: '1',
    binary: app,
    tray: 'xembed',
    prepare: async (home) => {
      standin = await startStandin({ home, port: 0, scenario: 'demo' });
      console.log(`demo: stand-in daemon at ${standin.url}, HOME=${home}`);
    },
  });
  const { page, display } = session;

  // The page has rendered the daemon's data once the machine's name is on it; the tray polled
  // at start, and the page needs longer than that.
  const { machine } = await (await fetch(`${standin.url}/api/state`)).json();
  await until(
    async () => page.evaluate(`document.body && document.body.innerText.includes(${JSON.stringify(machine.name)})`),
    { what: 'the page to show the daemon', timeout: 90_000 },
  );
  await new Promise((done) => setTimeout(done, 1500)); // let fonts and layout settle

  const main = await mainWindow(session);
  await screenshot(display, main.id, join(out, 'window.png'));

  // The desktop turns dark while the window is open, as a person's switch in the settings does.
  portal = await startPortal(session.busAddress, { scheme: PREFER.light });
  portal.set(PREFER.dark);
  await until(() => page.evaluate('getComputedStyle(document.body).backgroundColor === "rgb(17, 17, 17)"'), {
    what: 'the page to turn dark',
  });
  await new Promise((done) => setTimeout(done, 500));
  await screenshot(display, main.id, join(out, 'window-dark.png'));

  // Without a window manager the window sits at the top left too, over the tray: move it aside.
  await run('xdotool', ['windowmove', main.id, '120', '40'], { env: { ...process.env, DISPLAY: display } });
  const before = new Set((await session.windows()).filter((w) => w.mapped).map((w) => w.id));
  // A left click on the docked icon (the XEmbed tray sits at the top left): Qt's menu pops up at
  // the pointer.
  await run('xdotool', ['mousemove', '10', '10', 'click', '1'], { env: { ...process.env, DISPLAY: display } });
  const popup = await until(
    async () => (await session.windows()).find((w) => w.mapped && !before.has(w.id) && w.width > 50),
    { what: 'the tray menu to open' },
  );
  await new Promise((done) => setTimeout(done, 500));
  await screenshot(display, popup.id, join(out, 'tray-menu.png'));
} catch (error) {
  console.error(`demo: ${error.stack ?? error}`);
  if (session) console.error(session.stderr());
  process.exitCode = 1;
} finally {
  portal?.close();
  await session?.close();
  await standin?.close();
}
