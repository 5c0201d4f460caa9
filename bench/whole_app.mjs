// Whole-app figures, side by side in one run: CPU per idle minute, processes and PSS of each app
// variant's whole process tree (QtWebEngine's processes included), and start-up times; with
// --peer, the same for a peer tray app beside it.
//
//   node bench/whole_app.mjs [--app LABEL=PATH]... [--env LABEL:VAR=VALUE]... [--peer syncthingtray]
//                            [--warmup S] [--seconds S] [--starts N]
//
// Each app runs twice at once, window never opened (as at a normal launch) and window shown, all
// on one Xvfb and one private session bus with a StatusNotifier watcher, against one stand-in
// daemon (`demo`); each instance has a throwaway HOME of its own. With --peer syncthingtray,
// Syncthing Tray runs twice beside them on the same display and bus (never opened, and with its
// built-in web view shown), both connected to one loopback-only Syncthing (see
// peer_syncthingtray.mjs); its sockets are checked with ss during the run.
// CPU is counted over [warmup, warmup + seconds] after start, PSS read at the end. Start-up is the
// median of N starts, one app at a time: exec to the tray item registered on the bus, and exec to
// the first daemon request. Opening is the median of N: "Open Halvern" chosen a few seconds after
// start, to the app page loaded and painted; then closed and opened again 2 s later.
// PSS splits shared pages between the instances, so compare rows of one run, not absolutes.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { stop } from '../tests/e2e/lib/procs.mjs';
import { freePort } from '../tests/e2e/lib/app.mjs';
import { Page } from '../tests/e2e/lib/cdp.mjs';
import { requestClose, topWindows } from '../tests/e2e/lib/xserver.mjs';
import {
  HZ, loadAverage, median, nextItem, pageTimings, poll, processKind, processTree, pssKiB, startTray, startWorld, tearDown, ticks,
  trayProgram, windowProgram,
} from './common.mjs';
import { boundAddresses, outsideLoopback, startPeer } from './peer_syncthingtray.mjs';

const { values } = parseArgs({
  options: {
    app: { type: 'string', multiple: true },
    env: { type: 'string', multiple: true },
    peer: { type: 'string' },
    warmup: { type: 'string', default: '60' },
    seconds: { type: 'string', default: '180' },
    starts: { type: 'string', default: '5' },
  },
});
// Each --app is LABEL=PATH, or a bare PATH that is its own label.
const apps = (values.app ?? [`app=${trayProgram()}`]).map((given) => {
  const at = given.indexOf('=');
  const app = at < 0 ? { label: given, path: resolve(given) } : { label: given.slice(0, at), path: resolve(given.slice(at + 1)) };
  windowProgram(app.path); // fails early when the tray has no window program to start
  return { ...app, env: {} };
});
// Each --env is LABEL:VAR=VALUE, for the app of that label (and the window program it starts).
for (const given of values.env ?? []) {
  const m = given.match(/^([^:]+):([^=]+)=(.*)$/);
  const app = m && apps.find((a) => a.label === m[1]);
  if (!app) throw new Error(`--env ${given}: want LABEL:VAR=VALUE for a label of --app`);
  app.env[m[2]] = m[3];
}
const warmup = Number(values.warmup);
const seconds = Number(values.seconds);
const starts = Number(values.starts);

const root = mkdtempSync(join(tmpdir(), 'halvern-bench-'));
const cleanups = [];
const loads = [];
try {
  const world = await startWorld(root, cleanups);
  const { standin } = world;
  loads.push(loadAverage());

  // Start-up and opening, one app at a time.
  const startup = new Map();
  for (const { label, path, env } of apps) {
    const tray = [];
    const request = [];
    for (let i = 0; i < starts; i++) {
      standin.clearRequests();
      const registered = nextItem(world);
      const t0 = Date.now();
      const child = startTray(world, path, { env });
      await registered;
      tray.push(Date.now() - t0);
      for (let waited = 0; waited < 10000 && standin.requests().length === 0; waited += 5) await sleep(5);
      const first = standin.requests()[0];
      request.push(first ? Date.parse(first.time) - t0 : NaN);
      await stop(child);
    }
    const first = [];
    const again = [];
    for (let i = 0; i < starts; i++) {
      const port = await freePort();
      const registered = nextItem(world);
      const child = startTray(world, path, { env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } });
      const item = world.panel.tray(await registered);
      await sleep(3000);
      const page = new Page(port);
      // The page's own clocks say when it loaded and painted; polling only learns that it did.
      const painted = (since) =>
        poll(async () => {
          const t = await pageTimings(page);
          return t && t.start >= since - 5 ? Math.round(Math.max(t.load, t.fcp) - since) : null;
        }, { every: 150 });
      let t0 = Date.now();
      await item.choose('Open Halvern');
      first.push(await painted(t0));
      const window = (await topWindows(world.display)).find((w) => w.name === 'Halvern' && w.mapped);
      page.close();
      await requestClose(world.display, window.id);
      await sleep(2000);
      t0 = Date.now();
      await item.choose('Open Halvern');
      again.push(await painted(t0));
      page.close();
      await stop(child);
    }
    startup.set(label, { tray: median(tray), request: median(request), first: median(first), again: median(again), firsts: first });
  }

  // Idle cost, every instance at once.
  const rows = [];
  for (const { label, path, env } of apps) {
    for (const show of [false, true]) rows.push({ label, show, child: startTray(world, path, { show, env }) });
  }
  if (values.peer) {
    for (const show of [false, true]) {
      const { tray } = await startPeer(values.peer, world, { show });
      rows.push({ label: values.peer, show, child: tray, peer: true });
    }
  }
  const daemons = world.syncthing ? [{ label: 'syncthing (the peer\'s daemon)', child: world.syncthing.child }] : [];
  const started = Date.now();
  const watched = () => [...rows, ...daemons].flatMap((r) => processTree(r.child.pid));
  const leaks = new Set();
  const bound = new Set();
  const sockets = () => {
    for (const line of outsideLoopback(watched())) leaks.add(line);
    if (world.syncthing) for (const address of boundAddresses(processTree(world.syncthing.child.pid))) bound.add(address);
  };
  await sleep(Math.max(0, warmup * 1000 - (Date.now() - started)));
  loads.push(loadAverage());
  for (const r of [...rows, ...daemons]) r.t0 = ticks(processTree(r.child.pid));
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    sockets();
    await sleep(Math.min(15_000, Math.max(0, end - Date.now())));
  }
  sockets();
  loads.push(loadAverage());
  for (const r of [...rows, ...daemons]) {
    const pids = processTree(r.child.pid);
    r.cpu = ((ticks(pids) - r.t0) / HZ) * (60 / seconds);
    r.processes = pids.length;
    r.kinds = pids.map(processKind);
    r.pss = pssKiB(pids) / 1024;
  }

  console.log(`load average (1, 5, 15 min) at start, after warm-up, at the end: ${loads.join(' | ')}`);
  console.log(`idle: CPU over ${warmup}..${warmup + seconds} s after start; ${rows.length} instances at once`);
  console.log('| app | window | processes | PSS MB | CPU s per idle minute |');
  console.log('|---|---|---|---|---|');
  for (const r of rows) {
    const window = r.show ? (r.peer ? 'web view shown' : 'shown') : 'never opened';
    console.log(`| ${r.label} | ${window} | ${r.processes} | ${r.pss.toFixed(1)} | ${r.cpu.toFixed(3)} |`);
  }
  for (const d of daemons) console.log(`| ${d.label} | – | ${d.processes} | ${d.pss.toFixed(1)} | ${d.cpu.toFixed(3)} |`);
  console.log(`\nprocesses: ${rows.map((r) => `${r.label}/${r.show ? 'shown' : 'never opened'}: ${r.kinds.join(', ')}`).join('; ')}`);
  if (values.peer) {
    const shownPeer = rows.find((r) => r.peer && r.show);
    for (const r of rows.filter((x) => !x.peer && x.show)) {
      console.log(`${r.label} shown / ${values.peer} web view shown, CPU: ${(r.cpu / shownPeer.cpu).toFixed(3)}`);
    }
    console.log(
      leaks.size === 0
        ? `sockets: every TCP and UDP socket of the measured processes stayed on loopback (ss -tunap, every 15 s); syncthing bound: ${[...bound].join(', ') || 'nothing'}`
        : `sockets OUTSIDE loopback:\n${[...leaks].join('\n')}`,
    );
  }
  if (starts > 0) {
    console.log();
    console.log('| app | never opened/shown CPU | start to tray item (ms) | start to first daemon request (ms) | first open to page loaded and painted (ms) | open again (ms) |');
    console.log('|---|---|---|---|---|---|');
    for (const { label } of apps) {
      const [hidden, shown] = [false, true].map((show) => rows.find((r) => !r.peer && r.label === label && r.show === show));
      const s = startup.get(label);
      console.log(`| ${label} | ${(hidden.cpu / shown.cpu).toFixed(3)} | ${s.tray} | ${s.request} | ${s.first} | ${s.again} |`);
    }
    console.log(`first opens (ms): ${apps.map(({ label }) => `${label} ${startup.get(label).firsts.join(' ')}`).join('; ')}`);
  }
} finally {
  await tearDown(cleanups, root);
}
