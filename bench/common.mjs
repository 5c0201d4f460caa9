// What the whole-app scripts share: finding the app, one world for all instances of a run (Xvfb,
// a private session bus with a StatusNotifier watcher, the stand-in daemon), starting instances
// in throwaway HOMEs, and reading CPU, PSS and the page's own timings.
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from '../tests/standin/daemon.mjs';
import { Panel, startBus } from '../tests/e2e/lib/dbus.mjs';
import { launch, stop } from '../tests/e2e/lib/procs.mjs';
import { APP_ORIGIN, WINDOW_PROGRAM, appBinary, appEnvironment, processTree } from '../tests/e2e/lib/app.mjs';
import { startXvfb } from '../tests/e2e/lib/xserver.mjs';

export { processTree };

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const HZ = 100; // CLK_TCK on Linux

/// The tray program to measure: the e2e finder's choice ($HALVERN_TRAY_BIN, else the newest
/// build's bin/halvern-tray).
export function trayProgram() {
  return appBinary();
}

/// The window program the tray at `tray` starts: beside it, where the tray looks for it.
export function windowProgram(tray) {
  const found = join(dirname(tray), WINDOW_PROGRAM);
  if (!existsSync(found)) throw new Error(`no ${WINDOW_PROGRAM} beside ${tray}`);
  return resolve(found);
}

/// One Xvfb, one private session bus with a panel on it and one stand-in daemon for every
/// instance of a run. `cleanups` collects what to end, last first.
export async function startWorld(root, cleanups, { scenario = 'demo' } = {}) {
  const xvfb = await startXvfb();
  cleanups.push(() => xvfb.close());
  const busDir = join(root, 'bus');
  mkdirSync(busDir, { mode: 0o700 });
  const bus = await startBus(busDir);
  cleanups.push(() => bus.close());
  const panel = await Panel.connect(bus.address);
  cleanups.push(() => panel.close());
  const daemonHome = join(root, 'daemon');
  mkdirSync(daemonHome);
  const standin = await startStandin({ home: daemonHome, scenario });
  cleanups.push(() => standin.close());
  return { root, display: xvfb.display, bus, panel, standin, cleanups, instances: 0 };
}

/// The environment of one instance with a throwaway HOME of its own.
export function instanceEnvironment(world, name) {
  const home = join(world.root, name);
  mkdirSync(join(home, '.halvern'), { recursive: true });
  writeFileSync(join(home, '.halvern/daemon.addr'), `${world.standin.url}\n`);
  const env = appEnvironment({ home, display: world.display, busAddress: world.bus.address, runtime: world.root });
  if (process.getuid?.() !== 0) delete env.QTWEBENGINE_DISABLE_SANDBOX;
  return { home, env };
}

/// Starts the tray at `path` in a HOME of its own; `show` opens its window at start.
/// `wrap` is a command line put before the program (strace, for one).
export function startTray(world, path, { show = false, env: extra = {}, wrap = [], stdio = 'ignore' } = {}) {
  const { home, env } = instanceEnvironment(world, `home${++world.instances}`);
  if (show) env.HALVERN_TRAY_SHOW_WINDOW = '1';
  Object.assign(env, extra);
  const [command, ...args] = [...wrap, path];
  const child = launch(command, args, { env, cwd: home, stdio });
  world.cleanups.push(() => stop(child));
  child.home = home;
  return child;
}

/// Waits for the next tray item to register with the panel.
export const nextItem = (world) => new Promise((done) => world.panel.once('item', done));

// The sum of `read(pid)` over `pids`, skipping processes that are gone meanwhile.
function sumOver(pids, read) {
  let sum = 0;
  for (const pid of pids) {
    try {
      sum += read(pid);
    } catch {
      // gone meanwhile
    }
  }
  return sum;
}

// utime + stime from a /proc stat line, in clock ticks.
const statTicks = (line) => {
  const fields = line.replace(/^.*\) /, '').split(' ');
  return Number(fields[11]) + Number(fields[12]);
};

/// CPU time (user + system) of `pids` in clock ticks.
export const ticks = (pids) => sumOver(pids, (pid) => statTicks(readFileSync(`/proc/${pid}/stat`, 'utf8')));

/// PSS of `pids` in KiB.
export const pssKiB = (pids) =>
  sumOver(pids, (pid) => Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]));

export const median = (xs) => {
  const sorted = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

/// What a process of the app is: tray, window (QtWebEngine's browser side), or the engine's
/// helper by its --type (zygote, renderer, gpu-process, utility).
export function processKind(pid) {
  try {
    const exe = readlinkSync(`/proc/${pid}/exe`);
    // Chromium rewrites its helpers' command lines into one string with spaces.
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='))?.slice('--type='.length);
    if (type) return type;
    if (exe.endsWith(`/${WINDOW_PROGRAM}`)) return 'window';
    if (exe.endsWith('/halvern-tray')) return 'tray';
    return exe.split('/').pop();
  } catch {
    return 'gone';
  }
}

/// CPU ticks of every thread of `pids`, by "kind/thread name", plus each process's total
/// (as "kind/*"), so that threads that ended meanwhile still count in the total.
export function threadTicks(pids) {
  const out = new Map();
  const add = (key, value) => out.set(key, (out.get(key) ?? 0) + value);
  for (const pid of pids) {
    const kind = processKind(pid);
    try {
      add(`${kind}/*`, statTicks(readFileSync(`/proc/${pid}/stat`, 'utf8')));
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        try {
          const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
          add(`${kind}/${name}`, statTicks(readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')));
        } catch {
          // ended meanwhile
        }
      }
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/// The 1-minute load average.
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/// The app page's own timings, in ms since the epoch, once its document of the app's origin has
/// loaded and painted; null before. Navigation start, response end, DOMContentLoaded, load end,
/// first paint and first contentful paint, and the offset of the page's clock from ours.
export async function pageTimings(page) {
  const value = await page.evaluate(`(() => {
    if (location.origin !== ${JSON.stringify(APP_ORIGIN)} && location.protocol + '//' + location.host !== ${JSON.stringify(APP_ORIGIN)}) return null;
    if (document.readyState !== 'complete') return null;
    const nav = performance.getEntriesByType('navigation')[0];
    const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
    if (!nav || nav.loadEventEnd === 0 || paint['first-contentful-paint'] === undefined) return null;
    const o = performance.timeOrigin;
    return {
      skew: Date.now() - (o + performance.now()),
      start: o,
      response: o + nav.responseEnd,
      dom: o + nav.domContentLoadedEventEnd,
      load: o + nav.loadEventEnd,
      fp: o + (paint['first-paint'] ?? paint['first-contentful-paint']),
      fcp: o + paint['first-contentful-paint'],
    };
  })()`);
  return value && typeof value === 'object' && !('thrown' in value) ? value : null;
}

/// Polls `probe` every `every` ms until it returns something other than null/undefined/false.
export async function poll(probe, { every = 20, timeout = 60_000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const got = await probe();
      if (got) return got;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error('timed out');
    await sleep(every);
  }
}

/// Runs what a bench collected to end, last first, whatever fails, then removes its folder.
export async function tearDown(cleanups, root) {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup();
    } catch {
      // keep tearing down
    }
  }
  rmSync(root, { recursive: true, force: true });
}
