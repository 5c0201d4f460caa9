// The app in GNOME Shell (43 or 48) on Wayland with the AppIndicator extension, its window open
// under another program's window that holds the keyboard, as in a person's day: "Open Halvern"
// from the top bar's menu brings the window on top, with the keyboard. The shell raises a mapped
// window from another client only with a valid activation token, which the extension hands the
// tray process before the click (ProvideXdgActivationToken).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageLoaded } from '../e2e/lib/app.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { busClient, launch, scratch, startTray, stop } from './lib/session.mjs';
import { MACHINE_WINDOW, menuItemArea, middle, openMenuLabels, remotePointer, startGnome, trayItem, SHELL, WAYLAND_SOCKET } from './lib/gnome.mjs';
import { short } from './lib/versions.mjs';

// Which normal window has the keyboard, and which is on top, by title.
const FOCUS = `(() => {
  const normal = global.get_window_actors().map((a) => a.meta_window)
    .filter((w) => w.get_window_type() === imports.gi.Meta.WindowType.NORMAL);
  const stack = global.display.sort_windows_by_stacking(normal);
  return { focus: global.display.focus_window?.get_title() ?? null, top: stack[stack.length - 1]?.get_title() ?? null };
})()`;

test(`GNOME Shell ${short(SHELL.version)} on Wayland: "Open Halvern" brings the window over another program's`, async (t) => {
  const world = scratch(t);
  const shell = await startGnome(world, { session: 'wayland' });
  const app = await startTray(world, { display: undefined, busAddress: shell.busAddress, env: shell.appEnv });
  const focus = () => shell.eval(FOCUS);
  let item = await until(() => trayItem(shell), { what: `the item in the top bar; app stderr:\n${app.stderr()}` });

  // the window opened by a launcher, as a new window it gets the keyboard
  await (await busClient(world, shell.busAddress)).activate();
  await until(async () => (await shell.windows()).some((w) => w.title === MACHINE_WINDOW.title), { what: 'the machine window' });
  await pageLoaded({ page: app.page });
  await untilEqual(focus, { focus: MACHINE_WINDOW.title, top: MACHINE_WINDOW.title });

  // another program's window over it, holding the keyboard
  const terminal = launch('weston-terminal', ['--maximized'], {
    env: { PATH: process.env.PATH, HOME: world.home, XDG_RUNTIME_DIR: world.run, WAYLAND_DISPLAY: WAYLAND_SOCKET },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  world.cleanups.push(() => stop(terminal));
  const other = await until(async () => {
    const now = await focus();
    return now.focus && now.focus !== MACHINE_WINDOW.title && now.top === now.focus && now;
  }, { what: "the terminal on top with the keyboard" });

  const pointer = await remotePointer(world, shell);
  await pointer.click(async () => {
    item = await until(async () => {
      const now = await trayItem(shell);
      return now?.exposed && now;
    }, { what: 'the item, with nothing over it' });
    return middle(item);
  });
  await until(() => openMenuLabels(shell, item.key), { what: 'the menu to open on a left click' });
  await pointer.click(async () =>
    middle(await until(async () => {
      const now = await menuItemArea(shell, item.key, 'Open Halvern');
      return now?.exposed && now;
    }, { what: '"Open Halvern" in the open menu' })));

  await untilEqual(focus, { focus: MACHINE_WINDOW.title, top: MACHINE_WINDOW.title });
  t.diagnostic(`the other window was "${other.focus}"`);
  assert.equal(app.child.exitCode, null);
});
