// Weston as the Wayland compositor, on an Xvfb display of its own through its X11 backend: the
// app talks only Wayland to it (it gets no DISPLAY), while keys pressed with xdotool on that
// display reach weston as a person's keyboard would (the headless backend has no input at all).
// Started with --debug, weston also answers weston-debug, whose scene graph lists each shown
// window with its title and app_id.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startXvfb } from '../../e2e/lib/xserver.mjs';
import { until } from '../../lib/wait.mjs';
import { capture, launch, stop } from './session.mjs';
import { weston as westonVersion } from './versions.mjs';

const run = promisify(execFile);
export const SOCKET = 'halvern-test';

/// Starts weston for `world` (session.mjs scratch); resolves once its socket takes clients.
export async function startWeston(world) {
  const xvfb = await startXvfb();
  world.cleanups.push(() => xvfb.close());
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: world.home, XDG_RUNTIME_DIR: world.run, DISPLAY: xvfb.display };
  const child = launch(
    'weston',
    ['--backend=x11-backend.so', `--socket=${SOCKET}`, '--use-pixman', '--debug', '--idle-time=0', '--width=1280', '--height=800'],
    { env, cwd: world.home, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  world.cleanups.push(() => stop(child));
  const log = capture(child.stderr);
  capture(child.stdout);
  const client = { ...env, WAYLAND_DISPLAY: SOCKET };
  delete client.DISPLAY;
  const weston = {
    socket: SOCKET,
    display: xvfb.display,
    log: () => log.text,
    /// The shown top-level windows as { title, appId }, read from weston's scene graph.
    async toplevels() {
      const { stdout } = await run('weston-debug', ['scene-graph'], { env: client, timeout: 10_000 });
      return [...stdout.matchAll(westonVersion().toplevel)].map((m) => ({ title: m[1], appId: m[2] }));
    },
    /// Keys pressed on weston's keyboard, e.g. 'ctrl+w'; they go to the window weston has active.
    async keys(...names) {
      // X gives the keys to the window under the pointer: weston's own
      await run('xdotool', ['mousemove', '640', '400'], { env: { ...process.env, DISPLAY: xvfb.display } });
      await run('xdotool', ['key', '--delay', '80', ...names], { env: { ...process.env, DISPLAY: xvfb.display } });
    },
  };
  await until(async () => existsSync(join(world.run, SOCKET)) && (await weston.toplevels()) !== null, {
    what: `weston's socket; weston log:\n${log.text}`,
  });
  return weston;
}
