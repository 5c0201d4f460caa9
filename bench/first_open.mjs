// Opening the window, taken apart: how long from "Open Halvern" to the page loaded and painted,
// where that time goes, and what the shown window costs at idle, for the window program as built
// and with web-engine start-up switches given through the environment.
//
//   node bench/first_open.mjs [--variant NAME[+NAME...]]... [--env NAME=VAR=VALUE[,VAR=VALUE]]...
//                             [--runs N] [--trace N] [--idle S] [--warmup S] [--idle-page MODES]
//                             [--peer syncthingtray] [--keep] [--list]
//
// Every variant runs the same tray; a variant only adds environment variables, which the tray
// hands on to the window program it starts. All runs share one Xvfb, one session bus with a
// StatusNotifier watcher and one stand-in daemon (`demo`), and alternate between the variants,
// so that the load of a shared machine falls on all of them alike.
//
// - Open: N times per variant a fresh tray, "Open Halvern" 3 s after its item registers, to the
//   page's load event and first contentful paint (the later of the two), read from the page's own
//   Navigation and Paint Timing through the remote-debugging port; then the window closed, and
//   opened again 2 s later (the window process lingers, the page was discarded).
// - Trace: N more first opens per variant under `strace -f` (process starts, connects, file opens)
//   for the milestones in between. strace slows what it traces: read these as a breakdown, and
//   the untraced medians as the figures.
// - Idle: every variant's window shown at once (and the peer's web view with --peer), CPU over
//   [warmup, warmup + idle] per process kind and per thread, PSS at the end; each page as it is,
//   or changed through the debugging port as --idle-page says.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { Page } from '../tests/e2e/lib/cdp.mjs';
import { freePort } from '../tests/e2e/lib/app.mjs';
import { stop } from '../tests/e2e/lib/procs.mjs';
import { requestClose, topWindows } from '../tests/e2e/lib/xserver.mjs';
import {
  HZ, loadAverage, median, nextItem, pageTimings, poll, processKind, processTree, pssKiB, startTray, startWorld,
  threadTicks, ticks, trayProgram, windowProgram,
} from './common.mjs';
import { startPeer } from './peer_syncthingtray.mjs';
import { VARIANTS, variantEnvironment } from './variants.mjs';

const { values } = parseArgs({
  options: {
    variant: { type: 'string', multiple: true },
    env: { type: 'string', multiple: true }, // NAME=VAR=VALUE[,VAR=VALUE...]: a variant of one's own
    runs: { type: 'string', default: '5' },
    trace: { type: 'string', default: '0' },
    idle: { type: 'string', default: '0' },
    warmup: { type: 'string', default: '60' },
    peer: { type: 'string' },
    // What the idle windows' pages do: as-is (the page as it is), stopped (its timers cleared
    // once loaded: the engine's own cost with a page on screen), no-draw (it fetches and decodes
    // every 3 s but never redraws), unchanged (it redraws only when the markup differs from the
    // last). Comma-separated.
    'idle-page': { type: 'string', default: 'as-is' },
    list: { type: 'boolean', default: false },
    keep: { type: 'boolean', default: false }, // keep the run's directory (traces) and say where
  },
});
if (values.list) {
  for (const [name, env] of Object.entries(VARIANTS)) console.log(`${name}\t${JSON.stringify(env)}`);
  process.exit(0);
}
const variants = (values.variant ?? ['base']).map((name) => ({ name, env: variantEnvironment(name) }));
for (const given of values.env ?? []) {
  const [name, ...pairs] = given.split('=');
  const env = {};
  for (const pair of pairs.join('=').split(',').filter(Boolean)) {
    const at = pair.indexOf('=');
    env[pair.slice(0, at)] = pair.slice(at + 1);
  }
  variants.push({ name, env });
}
const runs = Number(values.runs);
const traceRuns = Number(values.trace);
const idleSeconds = Number(values.idle);
const warmup = Number(values.warmup);
const tray = trayProgram();
const windowPath = windowProgram(tray);

const root = mkdtempSync(join(tmpdir(), 'halvern-first-open-'));
const cleanups = [];
const loads = [];
const noteLoad = () => loads.push(loadAverage());

// The page's timings once a document of the app, navigated to after `since`, has loaded and painted.
async function painted(page, since) {
  return poll(
    async () => {
      const t = await pageTimings(page);
      return t && t.start >= since - 5 ? t : null;
    },
    // Polling is only how we learn it is over; the figures are the page's own clocks. Polling
    // sparingly keeps the remote-debugging server from competing with the start-up it measures.
    { every: 150, timeout: 60_000 },
  );
}

// Changes made to an idle window's page through the remote-debugging port, once it has loaded:
// each is an expression evaluated in the page, whose value is reported.
const PAGE_MODES = {
  'as-is': null,
  stopped: `(() => {
    const last = setTimeout(() => {}, 0);
    for (let id = 0; id <= last + 1000; id++) { clearTimeout(id); clearInterval(id); }
    return 'timers cleared up to ' + last;
  })()`,
  // draw() and joined() are the page's own; the page keeps no other reference to draw.
  'no-draw': `(() => { draw = function () {}; return 'draw is a no-op'; })()`,
  unchanged: `(() => {
    let last = null;
    window.benchDraws = { drawn: 0, skipped: 0 };
    draw = function (pieces) {
      const text = joined(pieces).text;
      if (text === last) { window.benchDraws.skipped++; return; }
      last = text;
      window.benchDraws.drawn++;
      $('main').innerHTML = text;
    };
    return 'draw replaced';
  })()`,
};

// CPU ticks by process kind of the tree under `pid`.
function ticksByKind(pid) {
  const out = {};
  for (const p of processTree(pid)) {
    const kind = processKind(p);
    out[kind] = (out[kind] ?? 0) + ticks([p]);
  }
  return out;
}

// One first open and one open again with a fresh tray; times in ms from the click.
async function openOnce(world, variant, { wrap = [], env = {} } = {}) {
  const port = await freePort();
  const registered = nextItem(world);
  const child = startTray(world, tray, {
    env: { ...variant.env, ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    wrap,
  });
  const item = world.panel.tray(await registered);
  await sleep(3000);
  const page = new Page(port);
  try {
    world.standin.clearRequests();
    const t0 = Date.now();
    await item.choose('Open Halvern');
    const first = await painted(page, t0);
    const cpu = ticksByKind(child.pid);
    const fromPage = world.standin
      .requests()
      .filter((r) => r.headers.origin === 'halvern://app' || /Mozilla/.test(r.headers['user-agent'] ?? ''))
      .map((r) => Date.parse(r.time) - t0);
    const result = {
      t0,
      first: Math.max(first.load, first.fcp) - t0,
      timings: Object.fromEntries(Object.entries(first).map(([k, v]) => [k, k === 'skew' ? v : v - t0])),
      requests: fromPage,
      cpu,
    };
    const window = (await topWindows(world.display)).find((w) => w.name === 'Halvern' && w.mapped);
    page.close();
    await requestClose(world.display, window.id);
    await sleep(2000);
    const t1 = Date.now();
    await item.choose('Open Halvern');
    const again = await painted(page, t1);
    result.again = Math.max(again.load, again.fcp) - t1;
    return result;
  } finally {
    page.close();
    await stop(child);
  }
}

// Milestones of one traced first open from strace's log: ms after the click.
function milestones(logFile, t0) {
  const lines = readFileSync(logFile, 'utf8').split('\n');
  const pending = new Map();
  const calls = [];
  for (const line of lines) {
    const m = line.match(/^(\d+)\s+(\d+\.\d+) (.*)$/);
    if (!m) continue;
    const [, tid, time, rest] = m;
    const at = Number(time) * 1000 - t0;
    if (rest.startsWith('<...')) {
      const call = pending.get(tid);
      if (call) {
        call.text += rest;
        pending.delete(tid);
      }
      continue;
    }
    const call = { tid: Number(tid), at, name: rest.split('(')[0], text: rest };
    calls.push(call);
    if (rest.endsWith('<unfinished ...>')) pending.set(tid, call);
  }
  // Which process each thread belongs to: a clone with CLONE_THREAD adds a thread to its caller's.
  const owner = new Map();
  const pidOf = (tid) => {
    let t = tid;
    while (owner.has(t) && owner.get(t) !== t) t = owner.get(t);
    return t;
  };
  for (const c of calls) {
    if (c.name !== 'clone' && c.name !== 'clone3') continue;
    const child = Number(c.text.match(/= (\d+)\s*$/)?.[1]);
    if (!child) continue;
    owner.set(child, c.text.includes('CLONE_THREAD') ? c.tid : child);
  }
  const of = (c) => pidOf(c.tid);
  const path = (c) => c.text.match(/"([^"]*)"/)?.[1] ?? '';
  const ok = (c) => !/= -1 /.test(c.text);
  const execs = calls.filter((c) => c.name === 'execve' && c.at > 0);
  const win = execs.find((c) => path(c).endsWith('/halvern-tray-window'));
  if (!win) return null;
  const wpid = of(win);
  const zygotes = execs.filter((c) => c.text.includes('--type=zygote'));
  const zpids = new Set(zygotes.map(of));
  const inWin = calls.filter((c) => of(c) === wpid && c.at >= win.at);
  const opens = inWin.filter((c) => c.name === 'openat' && ok(c));
  const find = (list, test) => list.find(test)?.at;
  const locale = find(opens, (c) => path(c).includes('/locale/') && path(c).includes('LC_'));
  const libraries = opens.filter((c) => c.at < locale && /\.so(\.[\d.]+)?$/.test(path(c))).pop()?.at;
  const renderer = calls.find((c) => c.name === 'clone' && zpids.has(of(c)) && !c.text.includes('CLONE_THREAD'));
  // The first file a program opens after its libraries: the first initializer has run, so the
  // libraries are mapped and relocated (here libgomp's, reading the number of CPUs).
  const library = (c) => /\.so(\.[\d.]+)?$/.test(path(c)) || path(c) === '/etc/ld.so.cache';
  const relocated = (pid, after) =>
    calls.find((c) => of(c) === pid && c.at > after && c.name === 'openat' && ok(c) && !library(c))?.at;
  const zygotesRelocated = zygotes.map((z) => relocated(of(z), z.at)).filter(Number.isFinite);
  const lastZygote = zygotes[zygotes.length - 1]?.at;
  const marks = {
    'window program exec': win.at,
    'libraries opened (last one)': libraries,
    'libraries relocated (first initializer)': relocated(wpid, win.at),
    'QApplication (locale)': locale,
    'X connected': find(inWin, (c) => c.name === 'connect' && c.text.includes('.X11-unix')),
    'Mesa loaded (swrast_dri)': find(opens, (c) => path(c).includes('swrast_dri')),
    'web engine starts (resources.pak)': find(opens, (c) => path(c).endsWith('qtwebengine_resources.pak')),
    'zygotes exec': zygotes[0]?.at,
    'zygotes relocated (last one)': zygotesRelocated.length ? Math.max(...zygotesRelocated) : NaN,
    // The browser's main thread waits for its zygotes to report; its next call is after that.
    'browser goes on after zygotes': lastZygote === undefined ? NaN : find(inWin, (c) => c.tid === wpid && c.at > lastZygote && c.name !== 'clone'),
    'renderer forked': renderer?.at,
    'first daemon connect': find(inWin, (c) => c.name === 'connect' && c.text.includes('AF_INET') && c.at > win.at),
  };
  return marks;
}

try {
  const world = await startWorld(root, cleanups);
  console.log(`tray ${tray}; window ${windowPath}`);
  const opens = new Map(variants.map((v) => [v.name, []]));
  noteLoad();
  for (let i = 0; i < runs; i++) {
    for (const v of variants) {
      try {
        opens.get(v.name).push(await openOnce(world, v));
      } catch (error) {
        console.error(`${v.name}: open failed: ${error.message}`);
      }
    }
    noteLoad();
  }

  const traces = new Map(variants.map((v) => [v.name, []]));
  for (let i = 0; i < traceRuns; i++) {
    for (const v of variants) {
      const dir = mkdtempSync(join(root, 'trace-'));
      const log = join(dir, 'strace.log');
      const wrap = ['strace', '-f', '--seccomp-bpf', '-ttt', '-e', 'trace=execve,connect,clone,clone3,openat', '-e', 'signal=none', '-o', log];
      try {
        const r = await openOnce(world, v, { wrap });
        traces.get(v.name).push({ ...r, marks: milestones(log, r.t0) });
      } catch (error) {
        console.error(`${v.name}: traced open failed: ${error.message}`);
      }
    }
    noteLoad();
  }

  // Idle cost of the shown window, every variant at once.
  const idle = [];
  if (idleSeconds > 0) {
    const modes = values['idle-page'].split(',');
    for (const mode of modes) if (!(mode in PAGE_MODES)) throw new Error(`no page mode ${mode}`);
    for (const mode of modes) {
      for (const v of variants) {
        const port = await freePort();
        const env = { ...v.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
        const name = modes.length > 1 || mode !== 'as-is' ? `${v.name}, page ${mode}` : v.name;
        idle.push({ name, mode, port, child: startTray(world, tray, { show: true, env }) });
      }
    }
    // Every page loaded, then changed as its mode says; the debugging connection is closed again.
    for (const r of idle.filter((x) => PAGE_MODES[x.mode])) {
      const page = new Page(r.port);
      try {
        await painted(page, 0);
        r.note = await page.evaluate(PAGE_MODES[r.mode]);
      } finally {
        page.close();
      }
    }
    if (values.peer) {
      const peer = await startPeer(values.peer, world, { show: true });
      idle.push({ name: `${values.peer} web view`, child: peer.tray, peer });
    }
    await sleep(warmup * 1000);
    noteLoad();
    for (const r of idle) r.before = threadTicks(processTree(r.child.pid));
    await sleep(idleSeconds * 1000);
    noteLoad();
    for (const r of idle) {
      const pids = processTree(r.child.pid);
      r.after = threadTicks(pids);
      r.processes = pids.length;
      r.kinds = pids.map(processKind);
      r.pss = pssKiB(pids) / 1024;
      if (r.mode === 'unchanged') {
        const page = new Page(r.port);
        try {
          r.note = JSON.stringify(await page.evaluate('window.benchDraws'));
        } finally {
          page.close();
        }
      }
    }
  }

  const ms = (x) => (Number.isFinite(x) ? x.toFixed(0) : '–');
  console.log(`\nload average (1, 5, 15 min) at each stage: ${loads.join(' | ')}`);
  if (runs > 0) {
    console.log(`\nfirst open and open again, median of ${runs} (ms from the click; page timings are the page's own)`);
    console.log('| variant | first open | navigation start | response end | DOMContentLoaded | load | first contentful paint | first daemon request | open again | CPU s to painted (window, zygotes, renderer) |');
    console.log('|---|---|---|---|---|---|---|---|---|---|');
    for (const v of variants) {
      const rs = opens.get(v.name);
      const m = (f) => median(rs.map(f));
      const cpu = (kind) => m((r) => Object.entries(r.cpu).filter(([k]) => kind(k)).reduce((s, [, t]) => s + t, 0) / HZ);
      console.log(
        `| ${v.name} | **${ms(m((r) => r.first))}** | ${ms(m((r) => r.timings.start))} | ${ms(m((r) => r.timings.response))} | ${ms(m((r) => r.timings.dom))} | ${ms(m((r) => r.timings.load))} | ${ms(m((r) => r.timings.fcp))} | ${ms(m((r) => r.requests[0]))} | ${ms(m((r) => r.again))} | ${cpu((k) => k === 'window').toFixed(2)}, ${cpu((k) => k === 'zygote').toFixed(2)}, ${cpu((k) => k === 'renderer').toFixed(2)} |`,
      );
    }
    console.log(`\nall first opens (ms): ${variants.map((v) => `${v.name} ${opens.get(v.name).map((r) => ms(r.first)).join(' ')}`).join('; ')}`);
  }
  if (traceRuns > 0) {
    console.log(`\ntraced first opens, median of ${traceRuns} (ms from the click; strace -f slows what it traces)`);
    const names = Object.keys(variants.map((v) => traces.get(v.name)[0]?.marks).find(Boolean) ?? {});
    const rows = [...names, 'navigation start', 'response end', 'DOMContentLoaded', 'load', 'first contentful paint', 'page painted and loaded'];
    console.log(`| milestone | ${variants.map((v) => v.name).join(' | ')} |`);
    console.log(`|---|${variants.map(() => '---|').join('')}`);
    for (const row of rows) {
      const cells = variants.map((v) => {
        const rs = traces.get(v.name).filter((r) => r.marks);
        const pick = {
          'navigation start': (r) => r.timings.start,
          'response end': (r) => r.timings.response,
          DOMContentLoaded: (r) => r.timings.dom,
          load: (r) => r.timings.load,
          'first contentful paint': (r) => r.timings.fcp,
          'page painted and loaded': (r) => r.first,
        }[row] ?? ((r) => r.marks[row]);
        return ms(median(rs.map(pick)));
      });
      console.log(`| ${row} | ${cells.join(' | ')} |`);
    }
  }
  if (idle.length > 0) {
    console.log(`\nshown window at idle, all at once: CPU over ${warmup}..${warmup + idleSeconds} s after start, s per minute`);
    console.log('| variant | processes | PSS MB | CPU s/min | by process | busiest threads | page |');
    console.log('|---|---|---|---|---|---|---|');
    for (const r of idle) {
      const delta = new Map();
      for (const [key, value] of r.after) delta.set(key, ((value - (r.before.get(key) ?? 0)) / HZ) * (60 / idleSeconds));
      const total = [...delta].filter(([k]) => k.endsWith('/*')).reduce((s, [, v]) => s + v, 0);
      const byKind = [...delta]
        .filter(([k]) => k.endsWith('/*'))
        .sort((a, b) => b[1] - a[1])
        .map(([k, v]) => `${k.slice(0, -2)} ${v.toFixed(3)}`)
        .join(', ');
      const threads = [...delta]
        .filter(([k, v]) => !k.endsWith('/*') && v > 0)
        .sort((a, b) => b[1] - a[1])
        .slice(0, 6)
        .map(([k, v]) => `${k} ${v.toFixed(3)}`)
        .join(', ');
      console.log(`| ${r.name} | ${r.processes} | ${r.pss.toFixed(1)} | **${total.toFixed(3)}** | ${byKind} | ${threads} | ${r.note ?? ''} |`);
    }
  }
} finally {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup();
    } catch {
      // keep tearing down
    }
  }
  if (values.keep) console.log(`kept ${root}`);
  else rmSync(root, { recursive: true, force: true });
}
