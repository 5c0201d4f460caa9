// Which release of each desktop is installed, read once from the system itself, so that
// one set of suites drives what Debian 12, Debian 13 and forky ship: GNOME Shell 43, 48 or 50,
// Plasma 5.27 or 6, xfce4-panel 4.18 or 4.20, weston 10, 14 or 16, Qt 6.4, 6.8 or 6.11. What
// differs between them is decided here.
import { execFileSync } from 'node:child_process';
import { readlinkSync } from 'node:fs';

// The installed package's upstream "major.minor[.patch]", else null where it is missing. The
// package, not `program --version`: plasmashell and xfce4-panel want a display for that.
function versionOf(pkg) {
  try {
    const text = execFileSync('dpkg-query', ['-W', '-f', '${Version}', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return text.replace(/^\d+:/, '').match(/^\d+\.\d+(?:\.\d+)?/)?.[0] ?? null;
  } catch {
    return null;
  }
}

const major = (version) => Number(version?.split('.')[0] ?? 0);

let cache;
function read() {
  if (cache) return cache;
  const plasma = versionOf('plasma-workspace');
  // the file name libQt6Core.so.6 links to carries the full version
  let qt = null;
  try {
    qt = readlinkSync('/usr/lib/x86_64-linux-gnu/libQt6Core.so.6').match(/so\.(\d+\.\d+\.\d+)$/)?.[1] ?? null;
  } catch {
    // no Qt 6 where the tests run: the app could not start either
  }
  cache = { gnome: versionOf('gnome-shell'), plasma, xfce: versionOf('xfce4-panel'), weston: versionOf('weston'), qt };
  return cache;
}

/// GNOME Shell's version ("48.7") and what its tests need to know of it.
export function gnomeShell() {
  const version = read().gnome;
  return {
    version,
    /// From 45 on, extensions are ES modules with a default-exported Extension class.
    moduleExtensions: major(version) >= 45,
    /// What a test extension's metadata names as the shell versions it supports.
    shellVersions: [String(major(version) || 43)],
    /// GNOME 50 runs on Wayland only: its shell has no --x11.
    x11: major(version) < 50,
  };
}

/// KDE Plasma's version ("6.3.6") and the names that changed with Plasma 6.
export function plasma() {
  const version = read().plasma;
  const six = major(version) >= 6;
  return {
    version,
    /// The KDE daemon that loads the StatusNotifierWatcher module, as program and bus name.
    kded: six ? 'kded6' : 'kded5',
    /// The system tray's own button that shows the icons it hides.
    expander: six ? 'Show hidden icons' : 'Expand System Tray',
    /// Plasma 6's KWin shows plasmashell's task bar other clients' windows only with its
    /// permission checks off: outside a real session nothing grants plasmashell that right.
    kwinWaylandEnv: six ? { KWIN_WAYLAND_NO_PERMISSION_CHECKS: '1' } : {},
  };
}

/// xfce4-panel's version ("4.20.0").
export function xfcePanel() {
  return { version: read().xfce };
}

/// weston's version ("14.0.1") and how its scene graph names a shown window: up to 14 as
/// "top-level window 'TITLE' of APP_ID, ...", from 16 on without the comma after the app id.
export function weston() {
  const version = read().weston;
  return {
    version,
    toplevel: major(version) >= 16 ? /top-level window '(.*)' of (\S+?)'?$/gm : /top-level window '(.*)' of (\S+?),/g,
  };
}

/// Qt's version ("6.8.2") and what its tests need to know of it.
export function qt() {
  const version = read().qt;
  const [maj, min] = (version ?? '6.4').split('.').map(Number);
  return {
    version,
    /// QtWebEngine 6.8 writes its start-up dump (qt.webenginecontext) at debug level, 6.4 as info.
    engineDumpIsDebug: maj > 6 || (maj === 6 && min >= 8),
  };
}

/// "major.minor" of a version text, for test names.
export const short = (version) => version?.split('.').slice(0, 2).join('.') ?? 'unknown';
