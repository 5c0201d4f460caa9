#!/usr/bin/env node
// A stand-in for the Halvern daemon's loopback HTTP API, for tests and the demo.
// Run it (`node daemon.mjs --home DIR ...`) or import `startStandin`. See README.md.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import {
  DEFAULT_MACHINE_NAME, DEFAULT_RELAY, KINDS, SCENARIOS, mcpEntry, renderHarness, scenarioModel,
} from './scenarios.mjs';

const json = (v) => JSON.parse(JSON.stringify(v));

export { DEFAULT_VERSION, DEFAULT_RELAY, DEFAULT_MACHINE_NAME, SCENARIOS, scenarioModel } from './scenarios.mjs';

class ReplyError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const CORS_METHODS = 'GET, POST, OPTIONS';
const CORS_HEADERS = 'content-type, x-halvern-client';
const MAX_BODY = 1 << 20;
const ENDLESS_CHUNK = Buffer.alloc(64 * 1024, 'x');

/// Starts a stand-in daemon on 127.0.0.1 and resolves once it listens.
export async function startStandin({
  home,
  port = 0,
  scenario = 'fresh',
  writeAddr = true,
  loginDelayMs = 2000,
  pidFile,
} = {}) {
  if (!home) throw new Error('startStandin needs a home directory');
  const dotDir = path.join(home, '.halvern');
  const machineFile = path.join(dotDir, 'machine.json');
  let model = scenarioModel(scenario);
  let rules = [];
  let recorded = [];
  let connections = 0;
  let apiRequests = 0;
  // Filler bytes handed to endless replies, so a test can see a client stop reading.
  let streamed = 0;
  const timers = new Set();
  let closing = null;
  let onStop = () => {};

  function writeMachineFile(machine) {
    fs.mkdirSync(dotDir, { recursive: true });
    const body = { relay_url: machine.relay_url ?? null, name: machine.name };
    fs.writeFileSync(machineFile, JSON.stringify(body, null, 2) + '\n');
  }

  function readMachineFile() {
    try {
      const m = JSON.parse(fs.readFileSync(machineFile, 'utf8'));
      if (m && typeof m.name === 'string') return { name: m.name, relay_url: m.relay_url ?? null };
    } catch {
      // missing or unreadable: not enrolled
    }
    return null;
  }

  // Like a daemon coming up: an enrolment recorded on disk counts, and the link to the relay is up.
  function loadEnrolment() {
    const m = readMachineFile();
    if (!m) return false;
    model.state = {
      ...model.state,
      enrolled: true,
      machine: m,
      link: { connected: true, refused: [] },
    };
    delete model.state.login;
    return true;
  }

  function syncMachineFile() {
    if (model.state && model.state.machine && typeof model.state.machine.name === 'string') {
      writeMachineFile(model.state.machine);
    }
  }

  if (scenario === 'fresh') loadEnrolment();
  syncMachineFile();

  function later(ms, fn) {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  }

  function findRow(kind) {
    const rows = (model.connect && model.connect.harnesses) || [];
    return rows.find((r) => r.kind === kind);
  }

  function machineName() {
    return (model.state.machine && model.state.machine.name) || DEFAULT_MACHINE_NAME;
  }

  function planFor(kind, r) {
    const name = r.name || `${kind}@${machineName()}`;
    const p = (model.plans && model.plans[kind]) || {};
    const file = (KINDS[kind] && KINDS[kind].file) || `~/.${kind}/mcp.json`;
    return {
      name,
      diff: p.diff ?? [[file, mcpEntry(name)]],
      skipped: p.skipped ?? r.skipped ?? [],
    };
  }

  // The API: method, path (a ":name" segment takes any one segment, decoded) and handler. The
  // first route whose path and method match serves the request, so a fixed path goes before a
  // pattern that also covers it.
  const routes = [
    ['GET', '/api/state', () => {
      const s = json(model.state);
      return [200, s];
    }],
    ['GET', '/api/harnesses', () => [200, { harnesses: (model.harnesses || []).map(renderHarness) }]],
    ['GET', '/api/connect', () => {
      if (!model.connect) throw new ReplyError(404, 'this daemon does not report harness connections');
      return [200, model.connect];
    }],
    ['POST', '/api/connect/auto', (body) => {
      if (typeof body.auto !== 'boolean') throw new ReplyError(400, 'auto must be true or false');
      if (!model.connect) throw new ReplyError(404, 'this daemon does not report harness connections');
      model.connect.auto = body.auto;
      return [200, { auto: body.auto }];
    }],
    ['POST', '/api/connect/:kind', (body, kind) => {
      if (typeof body.dry_run !== 'boolean') throw new ReplyError(400, 'dry_run must be true or false');
      const r = findRow(kind);
      if (!r) throw new ReplyError(404, `unknown harness kind ${kind}`);
      if (body.dry_run) {
        if (!r.detected) return [200, { detected: false, diff: [], skipped: [] }];
        const p = planFor(kind, r);
        return [200, { detected: true, name: p.name, diff: p.diff, skipped: p.skipped }];
      }
      if (!r.detected) throw new ReplyError(409, `${kind} is not installed on this machine`);
      const p = planFor(kind, r);
      r.name = p.name;
      r.wrote = p.diff.map(([file]) => file);
      r.state = 'connected';
      if (p.skipped.length) r.skipped = p.skipped;
      else delete r.skipped;
      return [200, { wrote: r.wrote }];
    }],
    ['POST', '/api/disconnect/:kind', (body, kind) => {
      const r = findRow(kind);
      if (!r) throw new ReplyError(404, `unknown harness kind ${kind}`);
      r.state = 'declined';
      delete r.wrote;
      delete r.skipped;
      return [200, {}];
    }],
    ['POST', '/api/login', (body) => {
      if (body.name !== undefined && typeof body.name !== 'string') {
        throw new ReplyError(400, 'name must be text');
      }
      if (model.state.enrolled || model.state.machine) throw new ReplyError(409, 'this machine is already enrolled');
      const name = (body.name || '').trim() || DEFAULT_MACHINE_NAME;
      const code = crypto.randomBytes(4).toString('hex').toUpperCase();
      const relay = (model.state.machine && model.state.machine.relay_url) || DEFAULT_RELAY;
      const url = `${relay.replace(/\/+$/, '')}/signin?code=${code.slice(0, 4)}-${code.slice(4)}`;
      const login = { status: 'pending', url, machine_name: name };
      model.state.login = login;
      later(loginDelayMs, () => {
        // A newer sign-in or a model change replaced this one: let it lapse.
        if (model.state.login !== login) return;
        // Enrolled on disk; the daemon reports the machine and links only once it restarts.
        login.status = 'done';
        model.state.enrolled = true;
        writeMachineFile({ name, relay_url: relay });
      });
      return [200, { url }];
    }],
    ['POST', '/api/harnesses/:name/:verb', (body, name, verb) => {
      if (verb !== 'launch' && verb !== 'stop') throw new ReplyError(404, 'not found');
      const h = (model.harnesses || []).find((x) => x.name === name);
      if (!h) throw new ReplyError(404, `unknown harness ${name}`);
      if (!h.process) throw new ReplyError(409, `${name} has no process managed by this daemon`);
      if (verb === 'launch') {
        if (h.process.state !== 'running') {
          h.process = { state: 'running', pid: 20000 + crypto.randomInt(40000) };
          h.last_seen_ago = 0;
          delete h.last_seen;
        }
      } else {
        h.process = { state: 'stopped' };
      }
      return [200, { process: h.process }];
    }],
  ].map(([method, pattern, handler]) => ({ method, segs: pattern.split('/').slice(2), handler }));

  // The routes whose path matches the decoded segments after "/api", with their arguments.
  function routesFor(segs) {
    const found = [];
    for (const r of routes) {
      if (r.segs.length !== segs.length) continue;
      const args = [];
      if (r.segs.every((p, i) => (p.startsWith(':') ? args.push(segs[i]) : p === segs[i]))) found.push({ route: r, args });
    }
    return found;
  }

  function send(res, status, payload, headers = {}) {
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    res.writeHead(status, {
      'content-type': 'application/json',
      'content-length': Buffer.byteLength(text),
      ...headers,
    });
    res.end(text);
  }

  function cors(req) {
    const origin = req.headers.origin;
    const h = { 'access-control-allow-origin': origin || '*' };
    if (origin) h.vary = 'Origin';
    return h;
  }

  function matchRule(method, rawPath) {
    let decoded = rawPath;
    try {
      decoded = decodeURIComponent(rawPath);
    } catch {
      // keep the raw form
    }
    for (let i = rules.length - 1; i >= 0; i--) {
      const r = rules[i];
      if (r.path !== rawPath && r.path !== decoded) continue;
      const m = r.method ? r.method.toUpperCase() : null;
      // A rule without a method leaves preflights alone, so a scripted failure still reaches the page.
      if (m ? m !== method : method === 'OPTIONS') continue;
      if (r.times !== undefined) {
        r.times -= 1;
        if (r.times <= 0) rules.splice(i, 1);
      }
      return r;
    }
    return null;
  }

  // A reply without end: the head, the rule's body if any, then filler for as long as the client
  // reads, at the pace it reads.
  function sendEndless(rule, req, res) {
    res.writeHead(rule.status ?? 200, { 'content-type': 'application/json', ...cors(req), ...(rule.headers || {}) });
    if (rule.body !== undefined) res.write(String(rule.body));
    const pump = () => {
      while (!res.destroyed) {
        streamed += ENDLESS_CHUNK.length;
        if (!res.write(ENDLESS_CHUNK)) {
          res.once('drain', pump);
          return;
        }
      }
    };
    pump();
  }

  function applyRule(rule, req, res) {
    const reply = () => {
      if (rule.close) {
        req.socket.destroy();
        return;
      }
      if (rule.hang) return;
      if (rule.endless) return sendEndless(rule, req, res);
      let text = '';
      if (rule.body !== undefined) text = String(rule.body);
      else if (rule.json !== undefined) text = JSON.stringify(rule.json);
      send(res, rule.status ?? 200, text, { ...cors(req), ...(rule.headers || {}) });
    };
    if (rule.delay_ms) later(rule.delay_ms, reply);
    else reply();
  }

  function handleApi(req, res, rawPath, body) {
    const method = req.method;
    const base = cors(req);
    if (method === 'OPTIONS') {
      const h = {
        ...base,
        'access-control-allow-methods': CORS_METHODS,
        'access-control-allow-headers': CORS_HEADERS,
        'access-control-max-age': '600',
      };
      // Chromium asks before a public or file page reaches a loopback address.
      if (req.headers['access-control-request-private-network'] === 'true') {
        h['access-control-allow-private-network'] = 'true';
      }
      res.writeHead(204, h);
      res.end();
      return;
    }
    let segs;
    try {
      segs = rawPath.split('/').slice(2).map(decodeURIComponent);
    } catch {
      return send(res, 400, { error: 'bad percent-encoding in path' }, base);
    }
    const matches = routesFor(segs);
    const served = matches.find((m) => m.route.method === method);
    if (!served) {
      // Like the daemon: a path it serves, asked with a method it does not take there, names the
      // other of its two methods (POST when asked with GET, GET otherwise).
      const other = method === 'GET' ? 'POST' : 'GET';
      if (matches.some((m) => m.route.method === other)) {
        return send(res, 405, { error: `method ${method} not allowed` }, { ...base, allow: `${other}, OPTIONS` });
      }
      return send(res, 404, { error: 'not found' }, base);
    }
    let parsed = {};
    if (method === 'POST') {
      const ctype = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
      const jsonBody = ctype === 'application/json' && body.length > 0;
      if (!req.headers['x-halvern-client'] && !jsonBody) {
        return send(res, 403, { error: 'missing x-halvern-client header' }, base);
      }
      if (body.length > 0 && ctype === 'application/json') {
        try {
          parsed = JSON.parse(body);
        } catch {
          return send(res, 400, { error: 'request body is not valid JSON' }, base);
        }
        if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
          return send(res, 400, { error: 'request body must be a JSON object' }, base);
        }
      }
    }
    try {
      const [status, payload] = served.route.handler(parsed, ...served.args);
      send(res, status, payload, base);
    } catch (e) {
      if (!(e instanceof ReplyError)) throw e;
      send(res, e.status, { error: e.message }, base);
    }
  }

  function setModel(partial) {
    if (!partial || typeof partial !== 'object') throw new Error('setModel needs an object');
    for (const k of ['state', 'harnesses', 'connect', 'plans']) {
      if (k in partial) model[k] = json(partial[k]);
    }
    syncMachineFile();
  }

  function restart() {
    for (const t of timers) clearTimeout(t);
    timers.clear();
    if (!loadEnrolment() && model.state.login) delete model.state.login;
  }

  function modelView() {
    return json({ ...model, harnesses: (model.harnesses || []).map(renderHarness) });
  }

  function script(rule) {
    const list = Array.isArray(rule) ? rule : [rule];
    for (const r of list) {
      if (!r || typeof r.path !== 'string') throw new Error('a scripted reply needs a path');
      rules.push({ ...r });
    }
  }

  function unscript(p) {
    rules = p === undefined || p === null ? [] : rules.filter((r) => r.path !== p);
  }

  // The test-facing control endpoints under /_standin/, by method and name.
  const controls = {
    'GET requests': () => recorded,
    'GET model': () => modelView(),
    'GET stats': () => ({ connections, requests: apiRequests, streamed }),
    'GET rules': () => rules,
    'POST clear': () => {
      recorded = [];
      return { ok: true };
    },
    'POST script': (arg) => {
      script(arg);
      return { ok: true };
    },
    'POST unscript': (arg) => {
      unscript(arg && arg.path);
      return { ok: true };
    },
    'POST model': (arg) => {
      setModel(arg);
      return modelView();
    },
    'POST restart': () => {
      restart();
      return modelView();
    },
    // Answers first, then stops.
    'POST stop': (arg, res) => {
      res.on('finish', () => onStop());
      return { ok: true };
    },
  };

  function control(req, res, rawPath, body) {
    let arg = {};
    if (body) {
      try {
        arg = JSON.parse(body);
      } catch {
        return send(res, 400, { error: 'control body is not valid JSON' });
      }
    }
    const op = controls[`${req.method} ${rawPath.slice('/_standin/'.length)}`];
    if (!op) return send(res, 404, { error: 'not found' });
    let payload;
    try {
      payload = op(arg, res);
    } catch (e) {
      return send(res, 400, { error: e.message });
    }
    send(res, 200, payload);
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        send(res, 413, { error: 'request body too large' });
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      if (size > MAX_BODY) return;
      const body = Buffer.concat(chunks).toString('utf8');
      const rawPath = (req.url || '/').split('?')[0];
      if (rawPath.startsWith('/_standin/')) return control(req, res, rawPath, body);
      if (rawPath === '/api' || rawPath.startsWith('/api/')) {
        apiRequests += 1;
        recorded.push({
          method: req.method,
          path: req.url,
          headers: { ...req.headers },
          body,
          time: new Date().toISOString(),
        });
        const rule = matchRule(req.method, rawPath);
        if (rule) return applyRule(rule, req, res);
        try {
          return handleApi(req, res, rawPath, body);
        } catch (e) {
          return send(res, 500, { error: `stand-in fault: ${e.message}` }, cors(req));
        }
      }
      send(res, 404, { error: 'not found' });
    });
  });
  // Longer than the tray's 5 s poll interval, so a client that reuses its connection can.
  server.keepAliveTimeout = 30000;
  server.on('connection', () => {
    connections += 1;
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;
  const url = `http://127.0.0.1:${actualPort}`;
  if (writeAddr) {
    fs.mkdirSync(dotDir, { recursive: true });
    fs.writeFileSync(path.join(dotDir, 'daemon.addr'), url + '\n');
  }
  if (pidFile) fs.writeFileSync(pidFile, `${process.pid}\n`);

  function close() {
    if (!closing) {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      closing = new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    }
    return closing;
  }

  const handle = {
    url,
    port: actualPort,
    close,
    script,
    unscript,
    requests: () => json(recorded),
    clearRequests: () => {
      recorded = [];
    },
    setModel,
    model: modelView,
    restart,
    stats: () => ({ connections, requests: apiRequests, streamed }),
    set onStop(fn) {
      onStop = fn;
    },
  };
  onStop = () => close();
  return handle;
}

function usage() {
  return (
    'usage: node daemon.mjs --home DIR [--port N] [--scenario fresh|enrolled|demo|old] ' +
    '[--no-addr] [--login-delay-ms N] [--pid-file PATH]\n'
  );
}

/// The options of `startStandin` from the command line's arguments.
export function readOptions(argv) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        home: { type: 'string' },
        port: { type: 'string' },
        scenario: { type: 'string' },
        'no-addr': { type: 'boolean' },
        'login-delay-ms': { type: 'string' },
        'pid-file': { type: 'string' },
        help: { type: 'boolean', short: 'h' },
      },
    }));
  } catch (e) {
    const unknown = /^Unknown option '([^']*)'/.exec(e.message) ?? /^Unexpected argument '([^']*)'/.exec(e.message);
    throw new Error(unknown ? `unknown option ${unknown[1]}` : e.message);
  }
  const num = (flag, v) => {
    if (!/^\d+$/.test(v)) throw new Error(`--${flag} needs a non-negative integer`);
    return Number(v);
  };
  if (values.help) return { help: true };
  const o = {
    home: values.home,
    port: values.port === undefined ? 0 : num('port', values.port),
    scenario: values.scenario ?? 'fresh',
    writeAddr: !values['no-addr'],
    loginDelayMs: values['login-delay-ms'] === undefined ? 2000 : num('login-delay-ms', values['login-delay-ms']),
    pidFile: values['pid-file'],
  };
  if (!SCENARIOS.includes(o.scenario)) throw new Error(`unknown scenario ${o.scenario}`);
  if (!o.home) throw new Error('--home is required');
  return o;
}

/// Runs the command-line stand-in as a child process (`args` as its command line takes them) and
/// resolves once it listens, with its address and the child.
export function spawnStandin(args, spawnOptions = {}) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
    ...spawnOptions,
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const failed = (code) => reject(new Error(`the stand-in exited ${code} before listening`));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => {
      out += c;
      const line = out.split('\n', 2);
      if (line.length < 2) return;
      child.off('exit', failed);
      const m = /^standin listening (\S+)$/.exec(line[0]);
      if (m) resolve({ url: m[1], line: line[0], child });
      else reject(new Error(`the stand-in said ${JSON.stringify(line[0])}`));
    });
    child.on('exit', failed);
  });
}

async function main() {
  let opts;
  try {
    opts = readOptions(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`standin: ${e.message}\n${usage()}`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(usage());
    process.exit(0);
  }
  let standin;
  try {
    standin = await startStandin(opts);
  } catch (e) {
    process.stderr.write(`standin: ${e.message}\n`);
    process.exit(1);
  }
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await standin.close();
    process.exit(0);
  };
  standin.onStop = stop;
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdout.write(`standin listening ${standin.url}\n`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main();
}
