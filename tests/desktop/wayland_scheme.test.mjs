// The title bar Qt draws itself follows the desktop's colour scheme: weston leaves a window's
// decorations to the client, so Qt's own decoration draws the window's title bar, in the colours
// of the application's palette. A stand-in desktop portal on the session bus gives the scheme.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { pageLoaded } from '../e2e/lib/app.mjs';
import { Panel, startBus } from '../e2e/lib/dbus.mjs';
import { PREFER, startPortal } from '../e2e/lib/portal.mjs';
import { until } from '../lib/wait.mjs';
import { scratch, startTray } from './lib/session.mjs';
import { startWeston } from './lib/weston.mjs';

const run = promisify(execFile);

// Where weston shows the window: its whole surface and the part the page covers, from
// `weston-debug scene-graph`; the title bar is the strip above the page.
async function titleBar(world, weston) {
  const { stdout } = await run('weston-debug', ['scene-graph'], {
    env: { PATH: process.env.PATH, XDG_RUNTIME_DIR: world.run, WAYLAND_DISPLAY: weston.socket },
    timeout: 10_000,
  });
  const [, x, y, , , , top] =
    /top-level window 'Halvern'[^\n]*\n[^\n]*position: \((\d+), (\d+)\) -> \((\d+), (\d+)\)\n[^\n]*opaque: \((\d+), (\d+)\)/.exec(stdout) ?? [];
  if (top === undefined) return null;
  // the middle of the bar, clear of the icon and the buttons at its ends
  return { x: Number(x) + 100, y: Number(y) + 6, width: 300, height: Number(top) - Number(y) - 12 };
}

// The mean grey level (0-255) of a screen area of weston's X display.
async function meanGrey(world, display, { x, y, width, height }) {
  const file = join(world.root, `bar-${Date.now()}.png`);
  await run('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, file], { env: { ...process.env, DISPLAY: display } });
  const { stdout } = await run('convert', [file, '-colorspace', 'gray', '-format', '%[fx:round(255*mean)]', 'info:']);
  return Number(stdout);
}

// The dark case's portal answers late, as one starting with the session does: the window is asked
// to show before the answer, and Qt 6.4 gives its decoration colours once, when it first shows.
for (const [scheme, dark, answerAfterMs] of [['prefer-dark', true, 1500], ['prefer-light', false, 0]]) {
  const late = answerAfterMs > 0 ? ', answered late' : '';
  test(`under weston, with the desktop at ${scheme}${late}, Qt's title bar is ${dark ? 'dark' : 'light'}, then follows a change`, async (t) => {
    const world = scratch(t);
    const weston = await startWeston(world);
    const bus = await startBus(world.bus);
    world.cleanups.push(() => bus.close());
    const panel = await Panel.connect(bus.address);
    world.cleanups.push(() => panel.close());
    const portal = await startPortal(bus.address, { scheme: dark ? PREFER.dark : PREFER.light, answerAfterMs });
    world.cleanups.push(() => portal.close());
    const app = await startTray(world, {
      display: undefined,
      busAddress: bus.address,
      env: { QT_QPA_PLATFORM: 'wayland', WAYLAND_DISPLAY: weston.socket, HALVERN_TRAY_SHOW_WINDOW: '' },
    });
    await pageLoaded({ page: app.page });
    const bar = await until(() => titleBar(world, weston), { what: "the window in weston's scene graph" });
    assert.ok(bar.height >= 8, `a title bar drawn by the client: ${JSON.stringify(bar)}`);
    const barIs = (dark) =>
      until(
        async () => {
          const now = await meanGrey(world, weston.display, bar);
          return (dark ? now < 64 : now > 192) && { grey: now };
        },
        { what: `a ${dark ? 'dark' : 'light'} title bar` },
      ).catch(async (error) => {
        error.message += `\nmean grey of the bar: ${await meanGrey(world, weston.display, bar)}`;
        throw error;
      });
    const { grey } = await barIs(dark);
    t.diagnostic(`title bar mean grey ${grey}`);
    // The desktop changes its scheme while the window is open, and the title bar follows.
    portal.set(dark ? PREFER.light : PREFER.dark);
    t.diagnostic(`title bar mean grey ${(await barIs(!dark)).grey} after the change`);
  });
}
