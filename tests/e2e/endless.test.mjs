// A listener on the daemon's address that answers the state request with a body that never ends,
// as any program on the machine can while the daemon is down: the tray counts it as no daemon,
// and the app's memory stays flat instead of filling with the body.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startApp } from './lib/app.mjs';
import { readable } from './lib/dbus.mjs';
import { until } from '../lib/wait.mjs';

// Far below what the endless body would fill (gigabytes within seconds), far above the app's own
// needs.
const PEAK_LIMIT_MB = 300;
// How long the endless replies go on; at least one of the tray's requests meets them whole.
const ENDLESS_MS = 15_000;
// No single reply pours for longer than this, whoever reads it.
const POUR_MS = 30_000;

const NOT_RUNNING = '(disabled) Daemon not running';

/// Peak resident memory of a process in MB (VmHWM), or null once it is gone.
function peakMb(pid) {
  try {
    const match = /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) / 1024 : null;
  } catch {
    return null;
  }
}

/// A daemon on loopback whose state reply is either a plain answer or, once `endless` is set, a
/// chunked body of filler that goes on until the client goes away (or POUR_MS passes). Preflight
/// requests are allowed, so the page reads the same replies as the tray.
async function startListener() {
  const seen = { trayEndless: 0, pageEndless: 0, poured: 0 };
  const listener = {
    endless: false,
    seen,
    url: '',
    async close() {
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    },
  };
  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': 'x-halvern-client, content-type',
    'access-control-allow-methods': 'GET, POST',
  };
  const answers = {
    '/api/state': { enrolled: false, machine: null, link: null, version: '0.5.0' },
    '/api/harnesses': { harnesses: [] },
    '/api/connect': { auto: false, harnesses: [] },
  };

  const pour = (res) => {
    const chunk = Buffer.alloc(64 * 1024, 'x');
    const end = Date.now() + POUR_MS;
    const more = () => {
      while (!res.destroyed && Date.now() < end) {
        seen.poured += chunk.length;
        if (!res.write(chunk)) {
          res.once('drain', more);
          return;
        }
      }
      res.destroy();
    };
    res.writeHead(200, { 'content-type': 'application/json', ...cors });
    res.write('{"enrolled":true,"pad":"');
    more();
  };

  const server = http.createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    const path = new URL(req.url, 'http://x').pathname;
    if (req.method === 'GET' && path === '/api/state' && listener.endless) {
      // Only the page sends this header; the tray sends none of its own.
      if (req.headers['x-halvern-client']) seen.pageEndless += 1;
      else seen.trayEndless += 1;
      pour(res);
      return;
    }
    const answer = answers[path];
    res.writeHead(answer ? 200 : 404, { 'content-type': 'application/json', ...cors });
    res.end(JSON.stringify(answer ?? { error: 'not found' }));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  listener.url = `http://127.0.0.1:${server.address().port}`;
  return listener;
}

test('a state reply that never ends reads as no daemon, and the app stays small', async (t) => {
  const listener = await startListener();
  const app = await startApp({
    prepare(home) {
      mkdirSync(join(home, '.halvern'));
      writeFileSync(join(home, '.halvern/daemon.addr'), `${listener.url}\n`);
    },
  });
  t.after(async () => {
    await listener.close();
    await app.close();
  });
  const pid = app.child.pid;
  const firstLine = async () => readable(await app.tray.menu())[0];

  // First a daemon that answers, so that the not-running menu afterwards is the poller's doing.
  await until(async () => (await firstLine()) !== NOT_RUNNING, { what: 'the menu of an answering daemon' });
  const before = peakMb(pid);
  t.diagnostic(`peak resident memory before the endless replies: ${before?.toFixed(1)} MB`);

  listener.endless = true;
  const started = Date.now();
  // Sampled throughout, so that a run that blows up stops early instead of filling the machine.
  let peak = before;
  while (Date.now() - started < ENDLESS_MS) {
    peak = peakMb(pid);
    assert.ok(peak !== null, 'the app is still running');
    if (peak >= PEAK_LIMIT_MB) break;
    await sleep(250);
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  t.diagnostic(`peak resident memory after ${seconds} s of endless replies: ${peak.toFixed(1)} MB`);
  t.diagnostic(`endless replies met by the tray: ${listener.seen.trayEndless}, by the page: ${listener.seen.pageEndless}; ${(listener.seen.poured / 2 ** 20).toFixed(0)} MiB poured in all`);
  assert.ok(peak < PEAK_LIMIT_MB, `peak resident memory ${peak.toFixed(1)} MB, limit ${PEAK_LIMIT_MB} MB`);
  assert.ok(listener.seen.trayEndless >= 2, 'the tray asked more than once while the replies were endless');
  await until(async () => (await firstLine()) === NOT_RUNNING, { what: 'the not-running menu' });
});
