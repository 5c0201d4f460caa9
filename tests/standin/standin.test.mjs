import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startStandin, spawnStandin } from './daemon.mjs';
import { until } from '../lib/wait.mjs';
import { tempHome, removeHomes } from '../lib/home.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CLI = path.join(here, 'halvern');
const DAEMON = path.join(here, 'daemon.mjs');

after(removeHomes);

function request(url, { method = 'GET', headers = {}, body, agent = false, timeoutMs } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (timeoutMs) req.setTimeout(timeoutMs, () => req.destroy(new Error('timed out')));
    req.end(body);
  });
}

const postJson = (url, obj, headers = {}) =>
  request(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify(obj),
  });

describe('HTTP contract', () => {
  let s;
  let home;
  before(async () => {
    home = tempHome();
    s = await startStandin({ home, scenario: 'demo' });
  });
  after(() => s.close());

  test('writes the address file and the machine file of an enrolled machine', () => {
    assert.equal(fs.readFileSync(path.join(home, '.halvern', 'daemon.addr'), 'utf8'), s.url + '\n');
    const m = JSON.parse(fs.readFileSync(path.join(home, '.halvern', 'machine.json'), 'utf8'));
    assert.deepEqual(m, { relay_url: 'https://relay.halvern.dev', name: 'studio-mac' });
  });

  test('answers preflights and requests from the app scheme and from file pages', async () => {
    for (const origin of ['halvern://app', 'null']) {
      const pre = await request(s.url + '/api/harnesses/x/launch', {
        method: 'OPTIONS',
        headers: {
          origin,
          'access-control-request-method': 'POST',
          'access-control-request-headers': 'x-halvern-client',
        },
      });
      assert.equal(pre.status, 204);
      assert.equal(pre.headers['access-control-allow-origin'], origin);
      assert.equal(pre.headers['access-control-allow-methods'], 'GET, POST, OPTIONS');
      assert.equal(pre.headers['access-control-allow-headers'], 'content-type, x-halvern-client');
      assert.ok(Number(pre.headers['access-control-max-age']) > 0);
      const get = await request(s.url + '/api/state', { headers: { origin } });
      assert.equal(get.headers['access-control-allow-origin'], origin);
    }
    const plain = await request(s.url + '/api/state');
    assert.equal(plain.headers['access-control-allow-origin'], '*');
    assert.ok(s.requests().some((r) => r.method === 'OPTIONS' && r.path === '/api/harnesses/x/launch'));
  });

  test('refuses a state-changing request with neither the client header nor a JSON body', async () => {
    const cases = [
      { headers: {}, body: undefined, status: 403 },
      { headers: { 'content-type': 'text/plain' }, body: '{"auto":true}', status: 403 },
      { headers: { 'content-type': 'application/json' }, body: '', status: 403 },
      { headers: { 'x-halvern-client': 'app', 'content-type': 'application/json' }, body: '{"auto":true}', status: 200 },
      { headers: { 'content-type': 'application/json' }, body: '{"auto":true}', status: 200 },
    ];
    for (const c of cases) {
      const r = await request(s.url + '/api/connect/auto', { method: 'POST', headers: c.headers, body: c.body });
      assert.equal(r.status, c.status, JSON.stringify(c));
      if (c.status === 403) assert.equal(JSON.parse(r.text).error, 'missing x-halvern-client header');
    }
  });

  test('launches and stops a harness whose name is percent-encoded', async () => {
    s.setModel({
      harnesses: [
        { name: 'build bot/2', process: { state: 'stopped' }, last_seen_ago: 5 },
        { name: 'watcher', process: null },
      ],
    });
    s.clearRequests();
    const enc = encodeURIComponent('build bot/2');
    const hdr = { 'x-halvern-client': 'app' };
    const launch = await request(`${s.url}/api/harnesses/${enc}/launch`, { method: 'POST', headers: hdr });
    assert.equal(launch.status, 200);
    let h = JSON.parse((await request(s.url + '/api/harnesses')).text).harnesses[0];
    assert.equal(h.process.state, 'running');
    assert.ok(h.process.pid > 0);
    assert.ok(!Number.isNaN(Date.parse(h.last_seen)));
    await request(`${s.url}/api/harnesses/${enc}/stop`, { method: 'POST', headers: hdr });
    h = JSON.parse((await request(s.url + '/api/harnesses')).text).harnesses[0];
    assert.equal(h.process.state, 'stopped');
    assert.equal(s.requests()[0].path, '/api/harnesses/build%20bot%2F2/launch');
    const unknown = await request(`${s.url}/api/harnesses/nobody/launch`, { method: 'POST', headers: hdr });
    assert.equal(unknown.status, 404);
    const unmanaged = await request(`${s.url}/api/harnesses/watcher/stop`, { method: 'POST', headers: hdr });
    assert.equal(unmanaged.status, 409);
    assert.ok(JSON.parse(unmanaged.text).error);
  });

  test('previews, writes and disconnects a harness connection', async () => {
    const c = (kind, dry_run) => postJson(`${s.url}/api/connect/${kind}`, { dry_run }, { 'x-halvern-client': 'app' });
    const dry = JSON.parse((await c('tern', true)).text);
    assert.equal(dry.detected, true);
    assert.equal(dry.name, 'tern@studio-mac');
    assert.ok(dry.diff.length > 0 && dry.diff.every((d) => d.length === 2));
    assert.deepEqual(JSON.parse((await c('kestrel', true)).text), { detected: false, diff: [], skipped: [] });
    const unknown = await c('nope', true);
    assert.equal(unknown.status, 404);
    assert.equal(JSON.parse(unknown.text).error, 'unknown harness kind nope');
    assert.equal((await c('tern', false)).status, 200);
    let row = s.model().connect.harnesses.find((r) => r.kind === 'tern');
    assert.equal(row.state, 'connected');
    assert.deepEqual(row.wrote, dry.diff.map(([p]) => p));
    await postJson(`${s.url}/api/disconnect/tern`, {}, { 'x-halvern-client': 'app' });
    row = s.model().connect.harnesses.find((r) => r.kind === 'tern');
    assert.equal(row.state, 'declined');
  });

  test('scripted replies: status with a malformed body, times, then the normal reply', async () => {
    s.script({ path: '/api/state', status: 500, body: '{"enrolled": tru', times: 1 });
    const bad = await request(s.url + '/api/state');
    assert.equal(bad.status, 500);
    assert.equal(bad.text, '{"enrolled": tru');
    const good = await request(s.url + '/api/state');
    assert.equal(good.status, 200);
    assert.equal(JSON.parse(good.text).enrolled, true);
  });

  test('scripted hang and close, through the control endpoints', async () => {
    await postJson(s.url + '/_standin/script', [
      { path: '/api/harnesses', hang: true },
      { path: '/api/connect', close: true },
    ]);
    await assert.rejects(request(s.url + '/api/harnesses', { timeoutMs: 300 }), /timed out/);
    await assert.rejects(request(s.url + '/api/connect'));
    // A scripted path leaves preflights alone.
    assert.equal((await request(s.url + '/api/connect', { method: 'OPTIONS' })).status, 204);
    await postJson(s.url + '/_standin/unscript', {});
    assert.equal((await request(s.url + '/api/harnesses')).status, 200);
  });

  test('scripted endless body: a prefix, then filler for as long as the client reads', async () => {
    s.script({ path: '/api/state', endless: true, body: '{"version":"', times: 1 });
    const limit = 4 << 20;
    const got = await new Promise((resolve, reject) => {
      const req = http.get(s.url + '/api/state', { agent: false }, (res) => {
        let size = 0;
        let head = '';
        res.on('data', (c) => {
          if (head.length < 32) head += c.toString('latin1', 0, 32);
          size += c.length;
          if (size >= limit) {
            req.destroy();
            resolve({ status: res.statusCode, length: res.headers['content-length'], head: head.slice(0, 16), size });
          }
        });
        res.on('end', () => reject(new Error('the endless body ended')));
      });
      req.on('error', (e) => (e.code === 'ECONNRESET' ? null : reject(e)));
    });
    assert.deepEqual({ ...got, size: got.size >= limit }, { status: 200, length: undefined, head: '{"version":"xxxx', size: true });
    assert.ok(s.stats().streamed >= limit - 12);
    // The daemon goes on answering once that client has gone.
    assert.equal((await request(s.url + '/api/state')).status, 200);
  });

  test('counts accepted connections so keep-alive can be checked', async () => {
    const before = (await request(s.url + '/_standin/stats')).text;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    for (let i = 0; i < 3; i++) await request(s.url + '/api/state', { agent });
    agent.destroy();
    const after = JSON.parse((await request(s.url + '/_standin/stats')).text);
    // The stats requests themselves open one connection each.
    assert.equal(after.connections - JSON.parse(before).connections, 2);
  });
});

test('sign-in enrols after the delay and the machine shows after a restart', async () => {
  const home = tempHome();
  const s = await startStandin({ home, loginDelayMs: 100 });
  try {
    const st0 = JSON.parse((await request(s.url + '/api/state')).text);
    assert.deepEqual(st0, { enrolled: false, machine: null, link: null, version: '0.4.3' });
    const r = await postJson(s.url + '/api/login', { name: 'lab-1' }, { 'x-halvern-client': 'app' });
    const { url } = JSON.parse(r.text);
    assert.match(url, /^https:\/\/relay\.halvern\.dev\/signin\?code=/);
    const login = JSON.parse((await request(s.url + '/api/state')).text).login;
    assert.deepEqual(login, { status: 'pending', url, machine_name: 'lab-1' });
    const done = await until(async () => {
      const st = JSON.parse((await request(s.url + '/api/state')).text);
      return st.login.status === 'done' && st;
    }, { what: 'sign-in to finish', every: 50 });
    assert.equal(done.enrolled, true);
    assert.equal(done.machine, null);
    const file = JSON.parse(fs.readFileSync(path.join(home, '.halvern', 'machine.json'), 'utf8'));
    assert.deepEqual(file, { relay_url: 'https://relay.halvern.dev', name: 'lab-1' });
    await request(s.url + '/_standin/restart', { method: 'POST' });
    const st = JSON.parse((await request(s.url + '/api/state')).text);
    assert.deepEqual(st.machine, { name: 'lab-1', relay_url: 'https://relay.halvern.dev' });
    assert.equal(st.link.connected, true);
    assert.equal(st.login, undefined);
  } finally {
    await s.close();
  }
});

// An exited process that nobody has reaped yet counts as gone.
function running(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

test('command-line daemon prints its address and exits cleanly on stop and on SIGTERM', async () => {
  for (const how of ['stop', 'SIGTERM']) {
    const home = tempHome();
    const { line, child } = await spawnStandin(['--home', home, '--scenario', 'old', '--no-addr']);
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const m = /^standin listening (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
    assert.ok(m, line);
    assert.equal(fs.existsSync(path.join(home, '.halvern', 'daemon.addr')), false);
    assert.equal(JSON.parse((await request(m[1] + '/api/state')).text).version, '0.4.2');
    if (how === 'stop') await request(m[1] + '/_standin/stop', { method: 'POST' });
    else child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
  }
});

describe('halvern command line', () => {
  const run = (home, args, env = {}) =>
    spawnSync(CLI, args, {
      env: { PATH: process.env.PATH, HOME: home, HALVERN_STANDIN_DAEMON: DAEMON, ...env },
      encoding: 'utf8',
    });
  const logOf = (home) =>
    fs
      .readFileSync(path.join(home, '.halvern', 'cli.log'), 'utf8')
      .trim()
      .split('\n')
      .map((l) => JSON.parse(l));

  test('logs each run as a JSON array and obeys the output, exit and signal overrides', () => {
    const home = tempHome();
    const odd = ['two words', 'tab\there', 'line\nbreak', 'quote" and \\', ''];
    const r = run(home, odd, {
      HALVERN_STANDIN_STDOUT: 'out\n',
      HALVERN_STANDIN_STDERR: 'err',
      HALVERN_STANDIN_EXIT: '3',
    });
    assert.deepEqual([r.stdout, r.stderr, r.status], ['out\n', 'err', 3]);
    const sig = run(home, ['upgrade'], { HALVERN_STANDIN_SIGNAL: 'TERM' });
    assert.equal(sig.signal, 'SIGTERM');
    const bad = run(home, ['frobnicate']);
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /^usage: /);
    assert.deepEqual(run(home, ['upgrade']).stdout, 'halvern is up to date (v0.4.3)\n');
    assert.deepEqual(logOf(home), [odd, ['upgrade'], ['frobnicate'], ['upgrade']]);
  });

  test('service install starts the stand-in daemon and a second install replaces it', async () => {
    const home = tempHome();
    const pidFile = path.join(home, '.halvern', 'standin.pid');
    const pids = [];
    try {
      const first = run(home, ['service', 'install', '--port', '0'], { HALVERN_STANDIN_SCENARIO: 'demo' });
      assert.equal(first.status, 0, first.stderr);
      const url = /^service installed; daemon listening on (http:\/\/127\.0\.0\.1:\d+)\n$/.exec(first.stdout)[1];
      pids.push(Number(fs.readFileSync(pidFile, 'utf8')));
      assert.equal(fs.readFileSync(path.join(home, '.halvern', 'daemon.addr'), 'utf8'), url + '\n');
      assert.equal(JSON.parse((await request(url + '/api/state')).text).machine.name, 'studio-mac');

      const again = run(home, ['service', 'install', '--port', '0']);
      assert.equal(again.status, 0, again.stderr);
      pids.push(Number(fs.readFileSync(pidFile, 'utf8')));
      assert.notEqual(pids[1], pids[0]);
      assert.equal(running(pids[0]), false);
      // The enrolment on disk survives the restart.
      const url2 = fs.readFileSync(path.join(home, '.halvern', 'daemon.addr'), 'utf8').trim();
      assert.equal(JSON.parse((await request(url2 + '/api/state')).text).machine.name, 'studio-mac');
    } finally {
      for (const pid of pids) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // already gone
        }
      }
    }
  });
});
