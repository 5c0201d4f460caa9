// KDE Plasma (5.27 or 6) under Xvfb: kded5 or kded6 with its StatusNotifierWatcher module, the activity
// manager, KWin and plasmashell with the default layout it writes into an empty home (a panel
// along the bottom: launcher, task bar, and the system tray at the right). KWin is kwin_x11 on
// the display, or kwin_wayland in a window on it, whose Wayland clients plasmashell and the app
// then are: pointer and keys sent to that display with xdotool reach KWin as a person's would.
// plasmashell runs with Qt's accessibility bridge on and an accessibility bus beside it, so the
// panel's buttons (the tray's icons, the task bar's windows) are found by name and position in
// the AT-SPI tree, as a screen reader sees them.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import dbus from 'dbus-next';
import { until } from '../../lib/wait.mjs';
import { busClient, startX11Session } from './session.mjs';
import { plasma } from './versions.mjs';
import { clickAt, popups, property, screenshot, x } from './x11.mjs';

/// The Plasma under test: its version, and the names that differ with it.
export const PLASMA = plasma();

const WATCHER = 'org.kde.StatusNotifierWatcher';
const ACCESSIBLE = 'org.a11y.atspi.Accessible';
const COMPONENT = 'org.a11y.atspi.Component';
const ROOT = '/org/a11y/atspi/accessible/root';
const SCREEN_COORDS = 0;
const ACTIVITY_MANAGER = '/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd';
const AT_SPI_BUS_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';
const WAYLAND_SOCKET = 'halvern-plasma';
const SCREEN = { width: 1280, height: 800 };

/// Starts the desktop for `world` (see session.mjs scratch), on Wayland when `wayland`, and
/// resolves once plasmashell shows its panel's system tray, whose own expander button ("Expand
/// System Tray", "Show hidden icons" on Plasma 6) is then in the accessibility tree. Each wait fails at once, with the program's log, should the
/// program end meanwhile. `client` is what session.mjs startTray needs to start the app on it.
export async function startPlasma(world, { wayland = false } = {}) {
  // A fresh home has no old settings to migrate: kded skips its start-up run of kconf_update.
  const config = join(world.home, '.config');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'kdedrc'), '[General]\nCheckUpdates=false\n');
  const { display, busAddress, start, logs } = await startX11Session(world);
  const bus = await busClient(world, busAddress);
  const started = {};
  const ready = (name, probe, what) => {
    const ended = started[name].ended.then((how) => {
      throw new Error(`${name} ended (${JSON.stringify(how)}) before ${what}`);
    });
    return Promise.race([until(probe, { what }), ended]).catch((error) => {
      error.message += `\n${name} log:\n${logs[name]()}`;
      throw error;
    });
  };
  const run = (name, command, args, extra) => {
    started[name] = start(name, command, args, extra);
  };

  // The test's bus starts nothing on demand. plasmashell gives up at once without the activity
  // manager, and some of the config updates kded runs at start (when it does) wait for it.
  run('activities', ACTIVITY_MANAGER);
  await ready('activities', () => bus.hasOwner('org.kde.ActivityManager'), 'the activity manager on the bus');
  const { kded } = PLASMA;
  run(kded, kded);
  await ready(kded, () => bus.hasOwner(`org.kde.${kded}`), `${kded} on the bus`);
  // Outside a Plasma session kded leaves the watcher module unloaded.
  await ready(
    kded,
    async () => (await bus.call(`org.kde.${kded}`, '/kded', `org.kde.${kded}`, 'loadModule', 's', ['statusnotifierwatcher']))[0],
    `${kded}'s statusnotifierwatcher module`,
  );
  await ready(kded, () => bus.hasOwner(WATCHER), WATCHER);

  const waylandClient = { QT_QPA_PLATFORM: 'wayland', WAYLAND_DISPLAY: WAYLAND_SOCKET };
  if (wayland) {
    // The package gives kwin_wayland a file capability (CAP_SYS_RESOURCE on 5.27, CAP_SYS_NICE
    // on 6, for its scheduling), which a container without it in its bounding set refuses to run
    // at all; a copy carries no capability and runs without it.
    const kwin = join(world.root, 'kwin_wayland');
    copyFileSync('/usr/bin/kwin_wayland', kwin);
    run('kwin', kwin, ['--x11-display', display, '--socket', WAYLAND_SOCKET, '--width', `${SCREEN.width}`, '--height', `${SCREEN.height}`], PLASMA.kwinWaylandEnv);
    await ready('kwin', async () => existsSync(join(world.run, WAYLAND_SOCKET)) && bus.hasOwner('org.kde.KWin'), 'kwin_wayland');
  } else {
    run('kwin', 'kwin_x11', ['--replace']);
    await ready(
      'kwin',
      async () => (await x(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'),
      'kwin_x11 to manage the display',
    );
  }

  run('plasmashell', 'plasmashell', ['--no-respawn'], { QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1', ...(wayland ? waylandClient : {}) });
  await ready('plasmashell', () => bus.hasOwner('org.kde.plasmashell'), 'plasmashell on the bus');
  // Qt's bridge in plasmashell watches for this bus and joins it once it appears.
  run('at-spi', AT_SPI_BUS_LAUNCHER, ['--launch-immediately']);
  const a11y = await accessibilityBus(world, bus);
  await ready(
    'plasmashell',
    async () => (await a11y.buttons()).some((b) => b.name === PLASMA.expander),
    "plasmashell's system tray in the accessibility tree",
  );
  const client = wayland ? { display: undefined, busAddress, env: waylandClient } : { display, busAddress };
  return { display, busAddress, bus, a11y, logs, client };
}

/// The accessibility bus named on the session bus, and on it `find(pick)`: plasmashell's
/// accessible objects that `pick` ({ name, role }) accepts, as { name, role, x, y, width, height }
/// in root coordinates, and `buttons()`: its push buttons that are on screen.
async function accessibilityBus(world, session) {
  const [address] = await until(() => session.call('org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus', 'GetAddress'), {
    what: 'the accessibility bus',
  });
  const bus = dbus.sessionBus({ busAddress: address });
  world.cleanups.push(() => bus.disconnect());
  const call = async (destination, path, iface, member, signature = '', body = []) =>
    (await bus.call(new dbus.Message({ destination, path, interface: iface, member, signature, body }))).body;

  const node = async ([destination, path]) => {
    const [[name], [role], [children]] = await Promise.all([
      call(destination, path, 'org.freedesktop.DBus.Properties', 'Get', 'ss', [ACCESSIBLE, 'Name']),
      call(destination, path, ACCESSIBLE, 'GetRoleName'),
      call(destination, path, ACCESSIBLE, 'GetChildren'),
    ]);
    return { destination, path, name: name.value, role, children };
  };
  const extents = async ({ destination, path }) => {
    const [[x, y, width, height]] = await call(destination, path, COMPONENT, 'GetExtents', 'u', [SCREEN_COORDS]);
    return { x, y, width, height };
  };

  const find = async (pick) => {
    const root = await node(['org.a11y.atspi.Registry', ROOT]);
    const apps = await Promise.all(root.children.map(node));
    const found = [];
    let level = apps.filter((app) => app.name === 'plasmashell');
    while (level.length > 0) {
      const next = [];
      for (const each of level) {
        if (pick(each)) found.push({ name: each.name, role: each.role, ...(await extents(each)) });
        next.push(...each.children);
      }
      // a node gone meanwhile (a popup closing) is left out, not a failure
      level = (await Promise.allSettled(next.map(node))).filter((r) => r.status === 'fulfilled').map((r) => r.value);
    }
    return found;
  };
  return {
    find,
    async buttons() {
      return (await find((each) => each.role === 'push button')).filter((b) => b.width > 0 && b.height > 0);
    },
  };
}

/// The system tray's button for the item titled `title`. A task bar button of a window with that
/// title has the same name, so of those on screen this is the rightmost: the tray sits right of
/// the task bar. Found afresh for each use, since the tray's layout moves as items come and settle.
export async function trayButton(desktop, title) {
  const named = (await desktop.a11y.buttons()).filter((b) => b.name === title);
  return named.sort((a, b) => b.x - a.x)[0] ?? null;
}

/// plasmashell's menus on show, by id: its mapped override-redirect windows of the popup menu
/// type, which leaves out the tooltips it also shows on hover.
export async function shellMenus(display) {
  const menus = [];
  for (const id of await popups(display, (w) => w.instance === 'plasmashell')) {
    const type = await property(display, id, '_NET_WM_WINDOW_TYPE').catch(() => '');
    if (/_NET_WM_WINDOW_TYPE_(POPUP|DROPDOWN)_MENU/.test(type)) menus.push(id);
  }
  return menus;
}

/// Clicks the middle of the app's tray icon with `button`, found afresh.
export async function clickIcon(desktop, button) {
  const icon = await trayButton(desktop, 'Halvern');
  assert.ok(icon, 'the icon is in the system tray');
  await clickAt(desktop.display, { x: icon.x + Math.floor(icon.width / 2), y: icon.y + Math.floor(icon.height / 2) }, button);
}

/// Checks that the app's icon shows in the system tray at the bottom right, drawn.
export async function iconDrawn(desktop, app) {
  const icon = await until(() => trayButton(desktop, 'Halvern'), {
    what: `the icon in the system tray; app stderr:\n${app.stderr()}`,
  });
  assert.ok(icon.x > SCREEN.width / 2 && icon.y > SCREEN.height - 60, JSON.stringify(icon));
  const drawn = await until(async () => {
    const pixels = await standingOut(desktop.display, icon);
    return pixels >= 30 && pixels;
  }, { what: 'pixels of the icon' });
  assert.ok(drawn < icon.width * icon.height / 2, 'the panel shows around the icon');
}

/// How many pixels of a screen area stand out from its most common colour: Plasma's panel is
/// translucent, so the wallpaper behind it leaves a few grey levels of noise in an empty spot.
async function standingOut(display, area, levels = 40) {
  const pixels = await screenshot(display, area);
  const counts = new Map();
  for (let i = 0; i + 2 < pixels.length; i += 3) {
    const key = pixels.readUIntBE(i, 3);
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const background = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const grey = (rgb) => 0.299 * (rgb >> 16) + 0.587 * ((rgb >> 8) & 0xff) + 0.114 * (rgb & 0xff);
  let standing = 0;
  for (const [rgb, count] of counts) if (Math.abs(grey(rgb) - grey(background)) >= levels) standing += count;
  return standing;
}

/// How many task bar entries show a window titled `title`: the panel's buttons of that name less
/// the tray icon's.
export async function taskBarEntries(desktop, title) {
  const named = (await desktop.a11y.buttons()).filter((b) => b.name === title);
  return Math.max(0, named.length - 1);
}

/// Where Plasma puts the menu of a tray icon: above it, within a menu's width either side.
function aboveIcon(icon) {
  const left = Math.max(0, icon.x - 360);
  const right = Math.min(SCREEN.width, icon.x + icon.width + 360);
  const top = Math.max(0, icon.y - 260);
  return { x: left, y: top, width: right - left, height: icon.y - 10 - top };
}

/// Right-clicks the app's icon and resolves once a menu shows above it. On Wayland no popup is
/// an X window to see, so this looks at the screen: a menu changes a large block of it.
export async function openMenuSeen(desktop) {
  const icon = await trayButton(desktop, 'Halvern');
  assert.ok(icon, 'the icon is in the system tray');
  const area = aboveIcon(icon);
  const changed = (a, b) => {
    let count = 0;
    for (let i = 0; i + 2 < a.length; i += 3) if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) count++;
    return count;
  };
  // KWin animates a window closing: compare against a still picture
  let before = await screenshot(desktop.display, area);
  await until(
    async () => {
      const now = await screenshot(desktop.display, area);
      const still = changed(now, before) === 0;
      before = now;
      return still;
    },
    { what: 'the screen above the icon to keep still' },
  );
  await clickIcon(desktop, 3);
  // a menu of six items is some 300 by 150 pixels; a tooltip is a fraction of that
  await until(async () => changed(await screenshot(desktop.display, area), before) >= 20_000, {
    what: 'a menu above the icon after the right click',
  });
}

/// plasmashell's tooltips on show, as { id, x, width }: its viewable windows of the tooltip type.
export async function shellTooltips(display) {
  const shown = [];
  // the whole tree: Plasma 5.27's tooltips are the root's children, Plasma 6's are managed, inside
  // KWin's frames
  const listing = await x(display, 'xwininfo', ['-root', '-tree']);
  for (const [, id] of listing.matchAll(/^\s+(0x[0-9a-f]+) .*\("plasmashell"/gm)) {
    const info = await x(display, 'xwininfo', ['-id', id]).catch(() => '');
    if (!/Map State:\s+IsViewable/.test(info)) continue;
    const type = await property(display, id, '_NET_WM_WINDOW_TYPE').catch(() => '');
    if (!/_NET_WM_WINDOW_TYPE_TOOLTIP/.test(type)) continue;
    const field = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))?.[1]);
    shown.push({ id, x: field('Absolute upper-left X'), width: field('Width') });
  }
  return shown;
}

/// The width of the tooltip plasmashell shows for the app's icon, once it reads `title` and its
/// size has settled. Each hover starts from the pointer off the panel with no tooltip on show: a
/// pointer already resting on the icon (where a click left it) gets no new entry, so no tooltip,
/// and a tooltip shown before the title changed is drawn anew only when plasmashell has read the
/// change, which under load comes well after the item's property. The title is read from the
/// tooltip's own text in the accessibility tree, lying within the tooltip window.
export async function iconTooltipWidth(desktop, title) {
  const { display } = desktop;
  const pointerOff = async () => {
    await x(display, 'xdotool', ['mousemove', String(SCREEN.width / 2), String(SCREEN.height / 4)]);
    await until(async () => (await shellTooltips(display)).length === 0, { what: 'no tooltip on show' });
  };
  const hover = async () => {
    await pointerOff();
    const icon = await trayButton(desktop, 'Halvern');
    assert.ok(icon, 'the icon is in the system tray');
    await x(display, 'xdotool', ['mousemove', String(icon.x + Math.floor(icon.width / 2)), String(icon.y + Math.floor(icon.height / 2))]);
    let last = null;
    let seen;
    try {
      return await until(
        async () => {
          const tips = await shellTooltips(display);
          const texts = await desktop.a11y.find((each) => each.name === title);
          seen = { tips, texts };
          const [tip] = tips;
          const inside = tip && texts.some((text) => text.width > 0 && text.x >= tip.x && text.x + text.width <= tip.x + tip.width);
          // the same width on two reads, the text shown in it on both
          const settled = inside && last === tip.width;
          last = inside ? tip.width : null;
          return settled && tip.width;
        },
        { what: 'the tooltip on one hover', timeout: 15_000, every: 400 },
      );
    } catch (error) {
      error.message += `; tooltips and the title's texts last seen: ${JSON.stringify(seen)}`;
      throw error;
    }
  };
  // Plasma 5.27 hides a tooltip 4 s after it shows, and shows it again only on a new entry.
  const width = await until(hover, { what: `plasmashell's tooltip reading "${title}"` });
  await pointerOff();
  return width;
}

/// The tooltip title of the one item registered with the desktop's watcher, as sent.
export async function itemToolTip(desktop) {
  const [items] = await desktop.bus.call(WATCHER, '/StatusNotifierWatcher', 'org.freedesktop.DBus.Properties', 'Get', 'ss', [WATCHER, 'RegisteredStatusNotifierItems']);
  const [first] = items.value;
  if (!first) return null;
  const slash = first.indexOf('/');
  const [tip] = await desktop.bus.call(first.slice(0, slash), first.slice(slash), 'org.freedesktop.DBus.Properties', 'Get', 'ss', ['org.kde.StatusNotifierItem', 'ToolTip']);
  return tip.value[2];
}
