// An Xfce desktop in miniature under Xvfb: the settings daemon (xfconfd) on the test's bus, the
// window manager (xfwm4) and one panel (xfce4-panel) holding only the notification area, whose
// plugin is also the StatusNotifierWatcher on that bus.
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startBus } from '../../e2e/lib/dbus.mjs';
import { startXvfb } from '../../e2e/lib/xserver.mjs';
import { until } from '../../lib/wait.mjs';
import { busClient, capture, launch, stop } from './session.mjs';

const run = promisify(execFile);

export const XFCONFD = '/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd';
export const WATCHER = 'org.kde.StatusNotifierWatcher';
const PANEL_SIZE = 32;

// One panel along the top edge with the notification area (the "systray" plugin, which shows
// both XEmbed and StatusNotifier icons) as its only plugin.
const PANEL_CHANNEL = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="${PANEL_SIZE}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
`;

/// Starts the desktop for `world` (see session.mjs scratch) and resolves once the panel's
/// notification area watches for items on the bus.
export async function startXfce(world) {
  const channels = join(world.home, '.config/xfce4/xfconf/xfce-perchannel-xml');
  mkdirSync(channels, { recursive: true });
  writeFileSync(join(channels, 'xfce4-panel.xml'), PANEL_CHANNEL);

  const xvfb = await startXvfb();
  world.cleanups.push(() => xvfb.close());
  const bus = await startBus(world.bus);
  world.cleanups.push(() => bus.close());
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: world.home,
    LANG: 'C.UTF-8',
    DISPLAY: xvfb.display,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    XDG_RUNTIME_DIR: world.run,
    // no accessibility bus here, and GTK's bridge would only warn about it
    NO_AT_BRIDGE: '1',
  };
  const logs = {};
  const start = async (name, command, args = []) => {
    const child = launch(command, args, { env, cwd: world.home, stdio: ['ignore', 'pipe', 'pipe'] });
    world.cleanups.push(() => stop(child));
    const out = capture(child.stdout);
    const err = capture(child.stderr);
    logs[name] = () => out.text + err.text;
    return child;
  };
  const client = await busClient(world, bus.address);
  await start('xfconfd', XFCONFD);
  await until(() => client.hasOwner('org.xfce.Xfconf'), { what: 'xfconfd on the bus' });
  await start('xfwm4', 'xfwm4', ['--compositor=off']);
  await until(async () => (await x(xvfb.display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'), {
    what: 'xfwm4 to manage the display',
  });
  const panel = await start('panel', 'xfce4-panel');
  await until(() => client.hasOwner(WATCHER), {
    what: `the panel's ${WATCHER}; panel log:\n${logs.panel()}`,
  });
  return { display: xvfb.display, busAddress: bus.address, bus: client, panel, logs };
}

async function x(display, command, args) {
  const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: display } });
  return stdout;
}

/// Every window of the display, depth first, as { id, name, depth, x, y, width, height } with
/// root-relative positions.
export async function windowTree(display) {
  const out = await x(display, 'xwininfo', ['-root', '-tree']);
  const windows = [];
  for (const line of out.split('\n')) {
    const m = line.match(/^(\s+)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): .*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$/);
    if (!m) continue;
    windows.push({
      id: m[2],
      name: m[3] ?? null,
      depth: m[1].length,
      width: Number(m[4]),
      height: Number(m[5]),
      x: Number(m[6]),
      y: Number(m[7]),
    });
  }
  return windows;
}

/// The panel's notification area: the plugin's own window, found under the panel's window
/// ("xfce4-panel") as the plug of the plugin's wrapper process.
export async function notificationArea(display) {
  const tree = await windowTree(display);
  for (let at = 0; at < tree.length; at++) {
    if (tree[at].name !== 'xfce4-panel') continue;
    for (let i = at + 1; i < tree.length && tree[i].depth > tree[at].depth; i++) {
      if (tree[i].name === 'wrapper-2.0') return tree[i];
    }
  }
  return null;
}

/// How many pixels of a screen area differ from its most common colour (its background).
export async function drawnPixels(display, { x: left, y: top, width, height }) {
  const { stdout } = await run('import', ['-window', 'root', '-crop', `${width}x${height}+${left}+${top}`, '-depth', '8', 'rgb:-'], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
  });
  const counts = new Map();
  for (let i = 0; i + 2 < stdout.length; i += 3) {
    const key = (stdout[i] << 16) | (stdout[i + 1] << 8) | stdout[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const background = Math.max(...counts.values());
  return stdout.length / 3 - background;
}

/// The panel's menus and other popups on show: mapped override-redirect windows of the plugin's
/// wrapper process, by id.
export async function panelPopups(display) {
  const tree = await x(display, 'xwininfo', ['-root', '-children']);
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) "wrapper-2\.0"/gm)].map((m) => m[1]);
  const popups = [];
  for (const id of ids) {
    let info;
    try {
      info = await x(display, 'xwininfo', ['-id', id]);
    } catch {
      continue; // gone meanwhile
    }
    if (/Override Redirect State:\s+yes/.test(info) && /Map State:\s+IsViewable/.test(info)) popups.push(id);
  }
  return popups;
}

/// A pointer click with `button` at a root position.
export async function clickAt(display, { x: left, y: top }, button = 1) {
  // no --sync: it waits for the pointer to move, forever when it is already there
  await x(display, 'xdotool', ['mousemove', String(left), String(top), 'click', String(button)]);
}

/// Keys pressed in turn, as xdotool names them.
export async function keys(display, ...names) {
  await x(display, 'xdotool', ['key', '--delay', '80', ...names]);
}

/// An X property of a window as xprop prints it.
export async function property(display, id, name) {
  // a whole icon set is far longer than xprop's and execFile's default limits
  const { stdout } = await run('xprop', ['-len', '100000000', '-id', id, name], {
    env: { ...process.env, DISPLAY: display },
    maxBuffer: 64 * 1024 * 1024,
  });
  return stdout;
}

/// The app's window wherever the window manager put it (xfwm4 reparents it into its frame): the
/// largest window named "Halvern", as { id, mapped, width, height }, else null.
export async function appWindow(display) {
  const named = (await windowTree(display)).filter((w) => w.name === 'Halvern');
  const found = [];
  for (const { id } of named) {
    let info;
    try {
      info = await x(display, 'xwininfo', ['-id', id]);
    } catch {
      continue; // gone meanwhile
    }
    const field = (label) => info.match(new RegExp(`${label}:\\s+(\\S+)`))?.[1];
    found.push({ id, mapped: field('Map State') === 'IsViewable', width: Number(field('Width')), height: Number(field('Height')) });
  }
  return found.sort((a, b) => b.width * b.height - a.width * a.height)[0] ?? null;
}
