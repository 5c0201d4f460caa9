// Whole-app figures, side by side in one run: CPU per idle minute, processes and PSS of each app
// variant's whole process tree (QtWebEngine's processes included), and start-up times.
//
//   node bench/whole_app.mjs [--app LABEL=PATH]... [--warmup S] [--seconds S] [--starts N]
//
// Each app runs twice at once, window hidden (as at a normal launch) and window shown, all on
// one Xvfb and one private session bus with a StatusNotifier watcher, against one stand-in
// daemon; each instance has a throwaway HOME of its own. CPU is counted over [warmup,
// warmup + seconds] after start, PSS read at the end. Start-up is the median of N starts, one app
// at a time: exec to the tray item registered on the bus, and exec to the first daemon request.
// Opening is the median of N: "Open Halvern" chosen a few seconds after start, to the app page
// loaded; then closed and opened again at once.
// PSS splits shared pages between the instances, so compare rows of one run, not absolutes.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { startStandin } from '../tests/standin/daemon.mjs';
import { Panel, startBus } from '../tests/e2e/lib/dbus.mjs';
import { launch, stop } from '../tests/e2e/lib/procs.mjs';
import { appBinary, appEnvironment, freePort, processTree } from '../tests/e2e/lib/app.mjs';
import { Page } from '../tests/e2e/lib/cdp.mjs';
import { requestClose, startXvfb, topWindows } from '../tests/e2e/lib/xserver.mjs';

const { values } = parseArgs({
  options: {
    app: { type: 'string', multiple: true },
    warmup: { type: 'string', default: '60' },
    seconds: { type: 'string', default: '180' },
    starts: { type: 'string', default: '5' },
  },
});
// Each --app is LABEL=PATH, or a bare PATH that is its own label.
const apps = (values.app ?? [`app=${appBinary()}`]).map((given) => {
  const at = given.indexOf('=');
  return at < 0 ? { label: given, path: resolve(given) } : { label: given.slice(0, at), path: resolve(given.slice(at + 1)) };
});
const warmup = Number(values.warmup);
const seconds = Number(values.seconds);
const starts = Number(values.starts);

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
// CPU time (user + system) in clock ticks.
const ticks = (pids) =>
  sumOver(pids, (pid) => {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
    return Number(fields[11]) + Number(fields[12]);
  });
const pssKiB = (pids) =>
  sumOver(pids, (pid) => Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const HZ = 100; // CLK_TCK on Linux

const root = mkdtempSync(join(tmpdir(), 'halvern-bench-'));
const cleanups = [];
try {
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
  const standin = await startStandin({ home: daemonHome, scenario: 'demo' });
  cleanups.push(() => standin.close());

  let n = 0;
  const start = (path, show, extra = {}) => {
    const home = join(root, `home${++n}`);
    mkdirSync(join(home, '.halvern'), { recursive: true });
    writeFileSync(join(home, '.halvern/daemon.addr'), `${standin.url}\n`);
    const env = appEnvironment({ home, display: xvfb.display, busAddress: bus.address, runtime: root });
    if (process.getuid?.() !== 0) delete env.QTWEBENGINE_DISABLE_SANDBOX;
    if (show) env.HALVERN_TRAY_SHOW_WINDOW = '1';
    Object.assign(env, extra);
    const child = launch(path, [], { env, cwd: home, stdio: 'ignore' });
    cleanups.push(() => stop(child));
    return child;
  };

  // Start-up, one app at a time.
  const startup = new Map();
  for (const { label, path } of apps) {
    const tray = [];
    const request = [];
    for (let i = 0; i < starts; i++) {
      standin.clearRequests();
      const registered = new Promise((done) => panel.once('item', done));
      const t0 = Date.now();
      const child = start(path, false);
      await registered;
      tray.push(Date.now() - t0);
      for (let waited = 0; waited < 10000 && standin.requests().length === 0; waited += 5) await sleep(5);
      const first = standin.requests()[0];
      request.push(first ? Date.parse(first.time) - t0 : NaN);
      await stop(child);
    }
    // Opening the window: first open, then a close and an open again.
    const first = [];
    const again = [];
    for (let i = 0; i < starts; i++) {
      const port = await freePort();
      const registered = new Promise((done) => panel.once('item', done));
      const child = start(path, false, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` });
      const item = panel.tray(await registered);
      await sleep(3000);
      const page = new Page(port);
      const loaded = async () => {
        for (;;) {
          try {
            const at = await page.evaluate('document.readyState === "complete" && location.protocol === "halvern:"');
            if (at === true) return;
          } catch {
            // no page yet
          }
          await sleep(10);
        }
      };
      let t0 = Date.now();
      await item.choose('Open Halvern');
      await loaded();
      first.push(Date.now() - t0);
      const window = (await topWindows(xvfb.display)).find((w) => w.name === 'Halvern' && w.mapped);
      page.close();
      await requestClose(xvfb.display, window.id);
      await sleep(2000);
      t0 = Date.now();
      await item.choose('Open Halvern');
      await loaded();
      again.push(Date.now() - t0);
      page.close();
      await stop(child);
    }
    startup.set(label, { tray: median(tray), request: median(request), first: median(first), again: median(again) });
  }

  // Idle cost, every variant at once.
  const variants = [];
  for (const { label, path } of apps) {
    for (const show of [false, true]) variants.push({ label, show, child: start(path, show) });
  }
  await sleep(warmup * 1000);
  for (const v of variants) v.t0 = ticks(processTree(v.child.pid));
  await sleep(seconds * 1000);
  for (const v of variants) {
    const pids = processTree(v.child.pid);
    v.cpu = ((ticks(pids) - v.t0) / HZ) * (60 / seconds);
    v.processes = pids.length;
    v.pss = pssKiB(pids) / 1024;
  }

  console.log(`idle: CPU over ${warmup}..${warmup + seconds} s after start; ${variants.length} instances at once`);
  console.log('| app | window | processes | PSS MB | CPU s per idle minute |');
  console.log('|---|---|---|---|---|');
  for (const v of variants) {
    console.log(`| ${v.label} | ${v.show ? 'shown' : 'hidden'} | ${v.processes} | ${v.pss.toFixed(1)} | ${v.cpu.toFixed(3)} |`);
  }
  console.log();
  console.log('| app | hidden/shown CPU | start to tray item (ms) | start to first daemon request (ms) | first open to page loaded (ms) | open again (ms) |');
  console.log('|---|---|---|---|---|---|');
  for (const { label } of apps) {
    const [hidden, shown] = [false, true].map((show) => variants.find((v) => v.label === label && v.show === show));
    const s = startup.get(label);
    console.log(`| ${label} | ${(hidden.cpu / shown.cpu).toFixed(3)} | ${s.tray} | ${s.request} | ${s.first} | ${s.again} |`);
  }
} finally {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup();
    } catch {
      // keep tearing down
    }
  }
  rmSync(root, { recursive: true, force: true });
}
