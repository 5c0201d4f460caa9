// GNOME Shell (43 or 48) as the desktop, run headless as root: on Wayland (its own virtual monitor) or
// as the X11 window manager of an Xvfb display. It gets a throwaway system bus (the shell wants
// logind's and gives up when none answers), the test's session bus, settings from a key file in
// the throwaway home, and the launcher entry and icons laid out in a data directory of its own as
// the package installs them. A three-line test extension puts the shell in unsafe mode, which is
// what lets org.gnome.Shell.Eval and Screenshot answer a test; through Eval the test reads the
// panel, the open menu and the windows as the shell sees them. Real pointer input goes through
// org.gnome.Mutter.RemoteDesktop, as a remote-desktop client's does.
import { execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, readlinkSync, symlinkSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { appBinary } from '../../e2e/lib/app.mjs';
import { startBus } from '../../e2e/lib/dbus.mjs';
import { startXvfb } from '../../e2e/lib/xserver.mjs';
import { until } from '../../lib/wait.mjs';
import { APP_ID, busClient, capture, launch, stop } from './session.mjs';
import { gnomeShell } from './versions.mjs';
import { pixelStats } from './x11.mjs';

const run = promisify(execFile);
const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export const APPINDICATOR = 'ubuntu-appindicators@ubuntu.com';
const UNSAFE = 'unsafe-mode@tests.halvern.dev';
export const WAYLAND_SOCKET = 'halvern-gnome';
export const WATCHER = 'org.kde.StatusNotifierWatcher';
/// The launcher entry's id as the shell names apps.
export const DESKTOP_ID = `${APP_ID}.desktop`;
/// The window program's window, as the shell's window list shows it on Wayland.
export const MACHINE_WINDOW = { title: 'Halvern', wmClass: APP_ID, app: DESKTOP_ID, type: 'NORMAL', program: 'halvern-tray-window' };
// Evdev codes, as RemoteDesktop takes buttons.
export const BTN_LEFT = 0x110;
// Long enough that two clicks sent back to back on a loaded machine still count as one double
// click, and one click as one: the extension tells them apart with this time.
const DOUBLE_CLICK_MS = 800;

/// The shell under test: its version, and what differs with it.
export const SHELL = gnomeShell();

// Up to 44 an extension is a script of plain functions; from 45 on only an ES module whose
// default export is an Extension is loaded.
const EXTENSION_JS = SHELL.moduleExtensions
  ? `import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
export default class extends Extension {
  enable() { global.context.unsafe_mode = true; }
  disable() { global.context.unsafe_mode = false; }
}
`
  : `function init() {}
function enable() { global.context.unsafe_mode = true; }
function disable() { global.context.unsafe_mode = false; }
`;

function layOut(world, extensions) {
  const dir = join(world.home, '.local/share/gnome-shell/extensions', UNSAFE);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'metadata.json'), JSON.stringify({ uuid: UNSAFE, name: 'Unsafe mode for tests', description: 'Lets tests call Eval', 'shell-version': SHELL.shellVersions }));
  writeFileSync(join(dir, 'extension.js'), EXTENSION_JS);
  // GSETTINGS_BACKEND=keyfile reads this file: no dconf service needed on the test's bus
  const settings = join(world.home, '.config/glib-2.0/settings');
  mkdirSync(settings, { recursive: true });
  const enabled = [...extensions, UNSAFE].map((uuid) => `'${uuid}'`).join(', ');
  writeFileSync(
    join(settings, 'keyfile'),
    `[org/gnome/shell]\nenabled-extensions=[${enabled}]\nwelcome-dialog-last-shown-version='999'\n\n` +
      `[org/gnome/desktop/peripherals/mouse]\ndouble-click=${DOUBLE_CLICK_MS}\n`,
  );

  // what `cmake --install` puts under its prefix (packaging/packaging.cmake) that the shell
  // reads: the launcher entry, the symbolic tray icon, and the program on PATH (GIO ignores an
  // entry whose Exec names no program it finds)
  const prefix = join(world.root, 'usr');
  const icons = join(prefix, 'share/icons/hicolor/scalable/apps');
  const applications = join(prefix, 'share/applications');
  const bin = join(prefix, 'bin');
  for (const each of [icons, applications, bin]) mkdirSync(each, { recursive: true });
  copyFileSync(join(REPO, 'icons/halvern-tray-symbolic.svg'), join(icons, 'halvern-tray-symbolic.svg'));
  copyFileSync(join(REPO, `packaging/${DESKTOP_ID}`), join(applications, DESKTOP_ID));
  symlinkSync(appBinary(), join(bin, 'halvern-tray'));
  return { dataDirs: `${join(prefix, 'share')}:/usr/local/share:/usr/share`, path: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` };
}

function programOf(pid) {
  try {
    return basename(readlinkSync(`/proc/${pid}/exe`));
  } catch {
    return null; // gone meanwhile, or no pid known
  }
}

// GNOME Shell gives up when logind's bus does not answer: a throwaway system bus of the test's.
async function startSystemBus(world) {
  const dir = join(world.root, 'system-bus');
  mkdirSync(dir, { mode: 0o700 });
  const bus = await startBus(dir, { type: 'system' });
  world.cleanups.push(() => bus.close());
  return bus.address;
}

/// Starts GNOME Shell for `world` (session.mjs scratch): `session` 'wayland' (headless, a virtual
/// 1280x800 monitor) or 'x11' (on an Xvfb display), with the AppIndicator extension unless
/// `tray` is false. Resolves once the shell has started, its overview is closed and, with the
/// extension, the StatusNotifierWatcher is on the bus. The result also carries what the app
/// needs to join it: `appEnv` and the `display` / `busAddress` of startTray.
export async function startGnome(world, { session, tray = true }) {
  const { dataDirs, path } = layOut(world, tray ? [APPINDICATOR] : []);
  const systemBus = await startSystemBus(world);
  const bus = await startBus(world.bus);
  world.cleanups.push(() => bus.close());
  const env = {
    PATH: path,
    HOME: world.home,
    LANG: 'C.UTF-8',
    XDG_RUNTIME_DIR: world.run,
    XDG_DATA_DIRS: dataDirs,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    DBUS_SYSTEM_BUS_ADDRESS: systemBus,
    GSETTINGS_BACKEND: 'keyfile',
    XDG_CURRENT_DESKTOP: 'GNOME',
    XDG_SESSION_TYPE: session === 'x11' ? 'x11' : 'wayland',
    // no accessibility bus here, and GTK's bridge would only warn about it
    NO_AT_BRIDGE: '1',
  };
  let args;
  let display;
  if (session === 'x11') {
    const xvfb = await startXvfb();
    world.cleanups.push(() => xvfb.close());
    display = xvfb.display;
    env.DISPLAY = display;
    args = ['--x11'];
  } else {
    args = ['--headless', '--virtual-monitor', '1280x800', '--wayland', '--no-x11', `--wayland-display=${WAYLAND_SOCKET}`];
  }
  const child = launch('gnome-shell', args, { env, cwd: world.home, stdio: ['ignore', 'pipe', 'pipe'] });
  // It ends on SIGTERM, at times with a segfault of its own on the way out: neither is the app's.
  world.cleanups.push(() => stop(child, 10_000));
  const out = capture(child.stdout);
  const err = capture(child.stderr);
  const log = () => out.text + err.text;
  let ended = null;
  child.ended.then((how) => {
    ended = how;
  });
  const withLog = (error) => {
    // a shell that is not installed ends with the spawn error alone
    const how = ended && (ended.error?.message ?? JSON.stringify(ended));
    error.message += `\n${how ? `gnome-shell ended (${how}); ` : ''}its log:\n${log()}`;
    throw error;
  };

  const client = await busClient(world, bus.address);
  const shell = {
    session,
    display,
    busAddress: bus.address,
    bus: client,
    log,
    /// The value of a JavaScript expression run inside the shell, passed back as JSON.
    async eval(code) {
      const [ok, text] = await client.call('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell', 'Eval', 's', [`JSON.stringify(${code})`]);
      if (!ok) throw new Error(`Eval failed: ${text}\nfor: ${code}`);
      // Eval itself stringifies the (already JSON) value once more
      return text === '' ? undefined : JSON.parse(JSON.parse(text));
    },
    /// The top-level and popup windows the shell manages, in stacking order, as { title, wmClass
    /// (the app_id on Wayland), app (the shell's app id for it), type, program (the file name of
    /// the process that made it: a window of the tray's own and the machine window carry the
    /// same names otherwise) }; with `pids`, also the process id as `pid`.
    async windows({ pids = false } = {}) {
      const found = await shell.eval(`global.get_window_actors().map((a) => a.meta_window).map((w) => ({
        title: w.get_title(),
        wmClass: w.get_wm_class(),
        app: imports.gi.Shell.WindowTracker.get_default().get_window_app(w)?.get_id() ?? null,
        type: Object.keys(imports.gi.Meta.WindowType).find((k) => imports.gi.Meta.WindowType[k] === w.get_window_type()),
        pid: w.get_pid(),
      }))`);
      return found
        .map(({ pid, ...w }) => ({ ...w, program: programOf(pid), ...(pids ? { pid } : {}) }))
        .filter((w) => w.program !== 'gnome-shell'); // on X11, the shell's own stage window
    },
    /// Asks each window of `title` to close, as its title bar's close button does.
    closeWindows(title) {
      return shell.eval(`global.get_window_actors().map((a) => a.meta_window).filter((w) => w.get_title() === ${JSON.stringify(title)})
        .map((w) => (w.delete(global.get_current_time()), true)).length`);
    },
    /// Of a screen area (root coordinates): how many pixels differ from its most common colour,
    /// that colour's grey level, and the largest grey-level difference from it (0-255).
    async areaPixels({ x, y, width, height }) {
      const file = join(world.root, `area-${Date.now()}.png`);
      const [ok] = await client.call('org.gnome.Shell', '/org/gnome/Shell/Screenshot', 'org.gnome.Shell.Screenshot', 'ScreenshotArea', 'iiiibs', [
        x, y, width, height, false, file,
      ]);
      if (!ok) throw new Error('the shell took no screenshot');
      const { stdout } = await run('convert', [file, '-depth', '8', 'rgb:-'], { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
      return pixelStats(stdout);
    },
  };

  // a shell that ended is not waited for
  const unlessEnded = (probe) => async () => (ended ? 'ended' : probe());
  const startedUp = await until(
    unlessEnded(() => shell.eval('Main.layoutManager._startingUp === false && Main.sessionMode.currentMode === "user"')),
    { what: 'gnome-shell to start', timeout: 90_000 },
  ).catch(withLog);
  if (startedUp === 'ended') withLog(new Error('gnome-shell did not start'));
  // The shell opens on its overview after start, as after a login; a desktop in use shows the
  // top bar over the windows. The banner saying the shell went unsafe goes too: it could lie
  // over a menu the test clicks in.
  await until(
    () => shell.eval(`(Main.overview.hide(), Main.messageTray.getSources().forEach((s) => s.destroy()),
      !Main.overview.visible && !Main.overview.animationInProgress)`),
    { what: 'the overview to close' },
  ).catch(withLog);
  if (tray) await until(() => client.hasOwner(WATCHER), { what: `the extension's ${WATCHER}` }).catch(withLog);

  // what a GNOME session gives the programs started in it
  const common = { XDG_DATA_DIRS: dataDirs, XDG_CURRENT_DESKTOP: 'GNOME', XDG_SESSION_TYPE: env.XDG_SESSION_TYPE };
  shell.appEnv = session === 'x11' ? common : { ...common, QT_QPA_PLATFORM: 'wayland', WAYLAND_DISPLAY: WAYLAND_SOCKET };
  return shell;
}

// Run in the shell: where an actor is on screen and whether a click at its middle reaches it
// (nothing drawn over it there), else null while it is not shown.
const WHERE = `(actor) => {
  if (!actor?.mapped) return null;
  const [x, y] = actor.get_transformed_position();
  const area = { x: Math.round(x), y: Math.round(y), width: Math.round(actor.width), height: Math.round(actor.height) };
  const middle = [area.x + Math.floor(area.width / 2), area.y + Math.floor(area.height / 2)];
  return { ...area, exposed: actor.contains(global.stage.get_actor_at_pos(imports.gi.Clutter.PickMode.REACTIVE, ...middle)) };
}`;

/// The app's item in the top bar: its key in Main.panel.statusArea and where the shell draws it
/// now ({ key, x, y, width, height, exposed }), else null.
export function trayItem(shell) {
  return shell.eval(`(() => {
    const key = Object.keys(Main.panel.statusArea).find((k) => k.startsWith('appindicator-') && Main.panel.statusArea[k]);
    const where = key && (${WHERE})(Main.panel.statusArea[key]);
    return where ? { key, ...where } : null;
  })()`);
}

/// The labels of the item's menu while it is open (separators left out), else null.
export function openMenuLabels(shell, key) {
  return shell.eval(`(() => {
    const menu = Main.panel.statusArea[${JSON.stringify(key)}]?.menu;
    if (!menu?.isOpen) return null;
    // by class name: GNOME 48 gives Eval no imports.ui to compare classes with
    return menu._getMenuItems().filter((i) => i.label && i.visible && !/Separator/.test(i.constructor.name))
      .map((i) => i.label.get_text());
  })()`);
}

/// Where the open menu's item `label` is on screen ({ x, y, width, height, exposed }) while it
/// can be chosen, else null.
export function menuItemArea(shell, key, label) {
  return shell.eval(`(() => {
    const menu = Main.panel.statusArea[${JSON.stringify(key)}]?.menu;
    const item = menu?.isOpen && menu._getMenuItems().find((i) => i.label?.get_text() === ${JSON.stringify(label)});
    return item?.reactive ? (${WHERE})(item) : null;
  })()`);
}

/// The middle of an area.
export const middle = ({ x, y, width, height }) => ({ x: x + Math.floor(width / 2), y: y + Math.floor(height / 2) });

/// A pointer of org.gnome.Mutter.RemoteDesktop: real input events, which the shell handles as a
/// mouse's. A session lasts as long as the bus connection that made it, or until Mutter ends it:
/// a click on its screen-sharing indicator does, and a loaded CI machine once saw one gone before
/// its first event with nothing in the shell's log. A click that finds its session gone makes a
/// new one and is tried again, once, at its target as it is then (the new indicator moves the
/// items beside it).
export async function remotePointer(world, shell) {
  const { call } = shell.bus;
  let path = null;
  const session = (member, signature = '', body = []) =>
    call('org.gnome.Mutter.RemoteDesktop', path, 'org.gnome.Mutter.RemoteDesktop.Session', member, signature, body);
  const open = async () => {
    [path] = await call('org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop', 'CreateSession');
    await session('Start');
    const made = path;
    world.cleanups.push(() => call('org.gnome.Mutter.RemoteDesktop', made, 'org.gnome.Mutter.RemoteDesktop.Session', 'Stop').catch(() => {}));
    // The session's screen-sharing indicator comes into the top bar shortly after, and moves the
    // items beside it; a click meant for an item that lands on it ends the session instead.
    await until(() => shell.eval('Main.panel.statusArea.screenSharing?.mapped === true'), { what: 'the screen-sharing indicator' });
  };
  const gone = (error) => /Object does not exist|UnknownObject/.test(`${error?.type ?? ''} ${error?.message ?? error}`);
  await open();
  const button = async (code, pressed) => session('NotifyPointerButton', 'ib', [code, pressed]);
  let lastClick = 0;
  const pointer = {
    /// Moves the pointer to a root position (relative steps: absolute ones need a screen cast).
    async moveTo({ x, y }) {
      await until(async () => {
        const [nowX, nowY] = await shell.eval('global.get_pointer()');
        if (nowX === x && nowY === y) return true;
        await session('NotifyPointerMotionRelative', 'dd', [x - nowX, y - nowY]);
        return false;
      }, { what: `the pointer at ${x},${y}`, every: 50 });
    },
    /// Clicks `count` times in a row at `target`, a position or an async function that gives
    /// the position as it is now (count 2: a double click). A click within the double-click time
    /// of the last one would add to its count (a third click opens nothing), so a new one waits
    /// that time out.
    async click(target, { code = BTN_LEFT, count = 1 } = {}) {
      for (let attempt = 1; ; attempt++) {
        const wait = lastClick + DOUBLE_CLICK_MS + 100 - Date.now();
        if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
        try {
          await pointer.moveTo(typeof target === 'function' ? await target() : target);
          for (let i = 0; i < count; i++) {
            await button(code, true);
            await button(code, false);
          }
          lastClick = Date.now();
          return;
        } catch (error) {
          if (attempt > 1 || !gone(error)) throw error;
          console.error(`# the RemoteDesktop session ${path} had gone; the click is tried again in a new one`);
          lastClick = Date.now();
          await open();
        }
      }
    },
  };
  return pointer;
}
