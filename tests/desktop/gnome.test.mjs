// The app in GNOME Shell (43 or 48) on Wayland with the AppIndicator extension, as Ubuntu ships it: the
// tray and its window are native Wayland clients of the shell. The item is read where the shell
// keeps it (the watcher's list, the top bar's status area), its icon in a screenshot of the top
// bar, and it is clicked with real pointer events; the windows are read from the shell.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageLoaded } from '../e2e/lib/app.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { busClient, capture, launch, scratch, startTray, stop, TEST_RUN_LINES, unexplainedLines } from './lib/session.mjs';
import { MACHINE_WINDOW, menuItemArea, middle, openMenuLabels, remotePointer, startGnome, trayItem, WATCHER, SHELL, WAYLAND_SOCKET } from './lib/gnome.mjs';
import { short } from './lib/versions.mjs';

// The tray's menu as it reads with no daemon running: what the person picks from.
const MENU_ITEMS = ['Open Halvern', 'Quit'];
// A test run's lines, and one more: the test lets go of the page before each hide, but on a
// loaded machine the engine may still count the debugger as attached when the window hides.
const ALLOWED = [...TEST_RUN_LINES, /^setLifecycleState: failed to transition from Active to (Frozen|Discarded) state: DevTools open$/];

test(`GNOME Shell ${short(SHELL.version)} on Wayland with the AppIndicator extension`, async (t) => {
  const world = scratch(t);
  const shell = await startGnome(world, { session: 'wayland' });
  const app = await startTray(world, { display: undefined, busAddress: shell.busAddress, env: shell.appEnv });
  let item;

  await t.test('the item registers with the watcher and takes its place in the top bar', async () => {
    const [registered] = await until(
      async () => {
        const [value] = await shell.bus.call(WATCHER, '/StatusNotifierWatcher', 'org.freedesktop.DBus.Properties', 'Get', 'ss', [
          WATCHER,
          'RegisteredStatusNotifierItems',
        ]);
        return value.value.length > 0 && [value.value];
      },
      { what: `the app's item on the watcher; app stderr:\n${app.stderr()}` },
    );
    assert.equal(registered.length, 1, registered.join(', '));
    item = await until(() => trayItem(shell), { what: 'the item in Main.panel.statusArea' });
    assert.match(item.key, /^appindicator-/);
  });

  await t.test('the icon is found by name and drawn light on the dark top bar', async (t) => {
    const { drawn, background, contrast } = await until(async () => {
      const pixels = await shell.areaPixels(await trayItem(shell));
      return pixels.drawn >= 30 && pixels;
    }, { what: 'pixels of the icon' });
    t.diagnostic(`top bar grey ${background}, icon up to ${contrast} grey levels apart, ${drawn} pixels drawn`);
    assert.ok(background < 64, `the top bar is dark (grey ${background})`);
    // the symbolic icon, found by name, recoloured in the bar's light foreground stands some 230
    // grey levels apart; the app's own pixmap, which the extension shows when no icon of that
    // name is installed, only some 120
    assert.ok(contrast >= 160, `the icon stands out from the top bar (grey levels apart: ${contrast})`);
    assert.ok(drawn < item.width * item.height / 2, 'the bar shows around the icon');
    assert.doesNotMatch(shell.log(), /Impossible to lookup icon/);
  });

  const pointer = await remotePointer(world, shell);
  // where the item is now (the pointer's session moved it), once a click there reaches it
  const clickItem = (options) =>
    pointer.click(async () => {
      item = await until(async () => {
        const now = await trayItem(shell);
        return now?.exposed && now;
      }, { what: 'the item, with nothing over it' });
      return middle(item);
    }, options);
  const openMenu = async () => {
    await clickItem();
    return until(() => openMenuLabels(shell, item.key), { what: 'the menu to open on a left click' });
  };
  const choose = async (label) => {
    await pointer.click(async () => {
      const area = await until(async () => {
        const now = await menuItemArea(shell, item.key, label);
        return now?.exposed && now;
      }, { what: `"${label}" in the open menu, with nothing over it` });
      return middle(area);
    });
    await until(async () => (await openMenuLabels(shell, item.key)) === null, { what: 'the menu to close' });
  };
  const machineWindowShown = async () => {
    await untilEqual(() => shell.windows(), [MACHINE_WINDOW]);
    await pageLoaded({ page: app.page });
    await untilEqual(() => app.page.evaluate('document.visibilityState'), 'visible');
    assert.deepEqual(await shell.windows(), [MACHINE_WINDOW], 'no other window came meanwhile');
  };
  const closeMachineWindow = async () => {
    // no debugger on the page while it hides, so the engine may discard it as it does for a person
    await app.page.close();
    await shell.closeWindows('Halvern');
    await untilEqual(() => shell.windows(), []);
  };

  await t.test('a left click opens the menu with the app\'s items', async () => {
    const labels = await openMenu();
    for (const label of MENU_ITEMS) assert.ok(labels.includes(label), `"${label}" in ${JSON.stringify(labels)}`);
  });

  await t.test('"Open Halvern" in it shows the machine window, of app_id dev.halvern.Tray and the launcher\'s app', async () => {
    await choose('Open Halvern');
    await machineWindowShown();
    await closeMachineWindow();
    assert.equal(app.child.exitCode, null, 'the app runs on in the tray');
  });

  await t.test('a double click shows the machine window and no other', async () => {
    await clickItem({ count: 2 });
    // whatever window comes first: a menu of the app's own would be one
    const first = await until(async () => {
      const now = await shell.windows();
      return now.length > 0 && now;
    }, { what: 'a window after the double click' });
    assert.deepEqual(first.filter((w) => w.program !== MACHINE_WINDOW.program), []);
    await machineWindowShown();
    assert.equal(await openMenuLabels(shell, item.key), null, 'the panel\'s menu stays closed');
    await closeMachineWindow();
  });

  await t.test('"Quit" ends the app with status 0 and nothing unexplained on standard error', async () => {
    await openMenu();
    await choose('Quit');
    assert.deepEqual(await app.ended, { code: 0, signal: null });
    assert.deepEqual(unexplainedLines(app.stderr(), ALLOWED), []);
  });
});

test(`GNOME Shell ${short(SHELL.version)} with the colour scheme set to prefer-dark: the machine page is dark`, async (t) => {
  const world = scratch(t);
  const shell = await startGnome(world, { session: 'wayland' });
  // what GNOME's settings do, in the session's settings (the key file of the throwaway home)
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: world.home,
    LANG: 'C.UTF-8',
    XDG_RUNTIME_DIR: world.run,
    DBUS_SESSION_BUS_ADDRESS: shell.busAddress,
    GSETTINGS_BACKEND: 'keyfile',
    XDG_CURRENT_DESKTOP: 'GNOME',
    WAYLAND_DISPLAY: WAYLAND_SOCKET,
    NO_AT_BRIDGE: '1',
  };
  const gsettings = launch('gsettings', ['set', 'org.gnome.desktop.interface', 'color-scheme', 'prefer-dark'], { env });
  assert.deepEqual(await gsettings.ended, { code: 0, signal: null });
  // The desktop portal with GNOME's backend, as the session bus would start them: the backend
  // first, so the portal finds it on the bus.
  const bus = await busClient(world, shell.busAddress);
  const portalLog = [];
  for (const [program, name] of [
    ['/usr/libexec/xdg-desktop-portal-gnome', 'org.freedesktop.impl.portal.desktop.gnome'],
    ['/usr/libexec/xdg-desktop-portal', 'org.freedesktop.portal.Desktop'],
  ]) {
    const child = launch(program, [], { env, cwd: world.home, stdio: ['ignore', 'pipe', 'pipe'] });
    world.cleanups.push(() => stop(child));
    portalLog.push(capture(child.stderr));
    await until(() => bus.hasOwner(name), { what: `${name} on the bus; ${program}: ${portalLog.at(-1).text}` });
  }

  const app = await startTray(world, {
    display: undefined,
    busAddress: shell.busAddress,
    env: { ...shell.appEnv, HALVERN_TRAY_SHOW_WINDOW: '' },
  });
  await pageLoaded({ page: app.page });
  await untilEqual(() => app.page.evaluate('getComputedStyle(document.body).backgroundColor'), 'rgb(17, 17, 17)');
});
