// Where a shown window's idle time goes: the page's refresh, taken apart with the web engine's
// own tracing (DevTools Tracing through the remote-debugging port).
//
//   node bench/page_refresh.mjs [--variant NAME] [--seconds S] [--top N]
//
// Starts one tray with its window shown (`demo` scenario), waits for the page to settle, traces
// S seconds, and prints per thread the busy time (top-level tasks) and, for the threads that
// work, the self time of the events inside them, as milliseconds per refresh (the page refreshes
// every 3 s). Tracing costs time of its own: read the shares, and take the totals from
// first_open.mjs --idle.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { Page } from '../tests/e2e/lib/cdp.mjs';
import { freePort } from '../tests/e2e/lib/app.mjs';
import { pageTimings, poll, startTray, startWorld, tearDown, trayProgram } from './common.mjs';
import { variantEnvironment } from './variants.mjs';

const { values } = parseArgs({
  options: {
    variant: { type: 'string', default: 'base' },
    seconds: { type: 'string', default: '30' },
    top: { type: 'string', default: '12' },
  },
});
const env = variantEnvironment(values.variant);
const seconds = Number(values.seconds);
const REFRESH_MS = 3000;

const CATEGORIES = [
  'toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'cc', 'viz', 'gpu',
  'loading', 'renderer.scheduler', 'benchmark', 'input',
].join(',');

// Records the whole engine's trace for `ms` through the browser's debugging endpoint.
async function trace(port, ms) {
  const version = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
  const socket = new WebSocket(version.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((done, fail) => {
    socket.once('open', done);
    socket.once('error', fail);
  });
  const events = [];
  let id = 0;
  const complete = new Promise((done) => {
    socket.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.method === 'Tracing.dataCollected') events.push(...msg.params.value);
      if (msg.method === 'Tracing.tracingComplete') done();
      if (msg.error) console.error(msg.error);
    });
  });
  const send = (method, params = {}) => socket.send(JSON.stringify({ id: ++id, method, params }));
  send('Tracing.start', { traceConfig: { includedCategories: CATEGORIES.split(','), enableArgumentFilter: false }, transferMode: 'ReportEvents' });
  await sleep(ms);
  send('Tracing.end');
  await complete;
  socket.close();
  return events;
}

// Per thread: busy wall and CPU time in top-level tasks, and self time by event name.
function analyse(events) {
  const names = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}/${e.tid}`, e.args.name);
    if (e.ph === 'M' && e.name === 'process_name') names.set(`${e.pid}`, e.args.name);
  }
  const threads = new Map();
  for (const e of events.filter((x) => x.ph === 'X' && x.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
    const key = `${e.pid}/${e.tid}`;
    let t = threads.get(key);
    if (!t) {
      t = { key, name: `${names.get(`${e.pid}`) ?? e.pid}/${names.get(key) ?? e.tid}`, busy: 0, cpu: 0, self: new Map(), stack: [] };
      threads.set(key, t);
    }
    while (t.stack.length && t.stack[t.stack.length - 1].end <= e.ts) t.stack.pop();
    const parent = t.stack[t.stack.length - 1];
    const cpu = e.tdur ?? e.dur;
    if (!parent) {
      t.busy += e.dur;
      t.cpu += cpu;
    } else {
      parent.selfCpu -= cpu;
    }
    const node = { end: e.ts + e.dur, name: e.name, selfCpu: cpu };
    t.stack.push(node);
    (t.nodes ??= []).push(node);
  }
  for (const t of threads.values()) {
    for (const n of t.nodes ?? []) t.self.set(n.name, (t.self.get(n.name) ?? 0) + Math.max(0, n.selfCpu));
  }
  return [...threads.values()].sort((a, b) => b.cpu - a.cpu);
}

const root = mkdtempSync(join(tmpdir(), 'halvern-refresh-'));
const cleanups = [];
try {
  const world = await startWorld(root, cleanups);
  const port = await freePort();
  startTray(world, trayProgram(), { show: true, env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } });
  const page = new Page(port);
  await poll(() => pageTimings(page), { every: 250 });
  page.close();
  await sleep(10_000);
  const events = await trace(port, seconds * 1000);
  const refreshes = (seconds * 1000) / REFRESH_MS;
  const per = (us) => (us / 1000 / refreshes).toFixed(2);
  console.log(`variant ${values.variant}: ${events.length} trace events over ${seconds} s, ~${refreshes} refreshes`);
  console.log('| thread | busy ms per refresh | CPU ms per refresh | largest self CPU (ms per refresh) |');
  console.log('|---|---|---|---|');
  for (const t of analyse(events).slice(0, Number(values.top))) {
    const self = [...t.self]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 8)
      .map(([name, us]) => `${name} ${per(us)}`)
      .join(', ');
    console.log(`| ${t.name} | ${per(t.busy)} | ${per(t.cpu)} | ${self} |`);
  }
} finally {
  await tearDown(cleanups, root);
}
