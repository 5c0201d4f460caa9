// A peer to measure the app against: Syncthing Tray (Debian's syncthingtray, Qt 5 with its
// QtWebEngine web view of Syncthing's web UI) connected to a Syncthing of its own on loopback.
//
// Syncthing gets a throwaway HOME and config made by `syncthing generate`, then every way it
// could reach beyond this machine turned off: GUI/API and sync listener on 127.0.0.1 only, no
// global or local discovery, no relays, no NAT traversal (UPnP, NAT-PMP, STUN), no crash or
// usage reports, no upgrades. `outsideLoopback` checks its sockets with ss while it runs.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, stop } from '../tests/e2e/lib/procs.mjs';
import { freePort } from '../tests/e2e/lib/app.mjs';
import { topWindows } from '../tests/e2e/lib/xserver.mjs';
import { instanceEnvironment, nextItem, poll } from './common.mjs';

/// Sets `<name>value</name>` in a config.xml text; the element must be there already, so that
/// a renamed option fails loudly rather than being left at its default.
function setOption(xml, name, value) {
  const pattern = new RegExp(`<${name}>[^<]*</${name}>|<${name}/>`);
  if (!pattern.test(xml)) throw new Error(`syncthing config has no <${name}>`);
  return xml.replace(pattern, `<${name}>${value}</${name}>`);
}

/// Starts one loopback-only Syncthing for the run; resolves once its REST API answers.
export async function startSyncthing(world) {
  const dir = join(world.root, 'syncthing');
  const home = join(dir, 'home');
  const config = join(dir, 'config');
  mkdirSync(home, { recursive: true });
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', STNOUPGRADE: '1', STNORESTART: '1', STNODEFAULTFOLDER: '1' };
  execFileSync('syncthing', ['generate', `--home=${config}`, '--no-default-folder', '--skip-port-probing'], { env, stdio: 'ignore' });

  const guiPort = await freePort();
  const listenPort = await freePort();
  const apiKey = randomBytes(24).toString('hex');
  const file = join(config, 'config.xml');
  let xml = readFileSync(file, 'utf8');
  xml = xml.replace(/(<gui\b[^>]*>[\s\S]*?<address>)[^<]*(<\/address>)/, `$1127.0.0.1:${guiPort}$2`);
  xml = xml.replace(/(<gui\b[^>]*>[\s\S]*?<apikey>)[^<]*(<\/apikey>)/, `$1${apiKey}$2`);
  for (const [name, value] of [
    ['listenAddress', `tcp://127.0.0.1:${listenPort}`],
    ['globalAnnounceEnabled', 'false'],
    ['localAnnounceEnabled', 'false'],
    ['relaysEnabled', 'false'],
    ['natEnabled', 'false'],
    ['stunKeepaliveStartS', '0'], // zero turns STUN off
    ['urAccepted', '-1'], // usage reporting declined, and never asked
    ['crashReportingEnabled', 'false'],
    ['autoUpgradeIntervalH', '0'],
    ['startBrowser', 'false'],
    ['announceLANAddresses', 'false'],
  ]) {
    xml = setOption(xml, name, value);
  }
  // No notice in the web UI (it asks for a GUI password otherwise), so both peers' pages are alike.
  xml = xml.replace(/<unackedNotificationID>[^<]*<\/unackedNotificationID>\s*/g, '');
  writeFileSync(file, xml);

  const child = launch('syncthing', ['serve', `--home=${config}`, '--no-browser', '--no-restart', '--no-upgrade', '--logflags=0'], {
    env,
    cwd: home,
    stdio: 'ignore',
  });
  world.cleanups.push(() => stop(child));
  const url = `http://127.0.0.1:${guiPort}`;
  await poll(
    async () => {
      const res = await fetch(`${url}/rest/system/ping`, { headers: { 'X-API-Key': apiKey } });
      return res.ok && (await res.json()).ping === 'pong';
    },
    { every: 200, timeout: 60_000 },
  );
  return { url, apiKey, child, listenPort };
}

/// Starts Syncthing Tray connected to `syncthing`, in a HOME of its own; with `show`, its
/// built-in web view (the web UI in QtWebEngine) opens at start. Resolves once its tray item is
/// registered (and, with `show`, its web view window is on screen).
export async function startSyncthingTray(world, syncthing, { show = false } = {}) {
  const { home, env } = instanceEnvironment(world, `peer${++world.instances}`);
  mkdirSync(join(home, '.config'), { recursive: true });
  // The settings file it reads and writes (QSettings, ini format); the keys are those it wrote
  // itself on a first run. The web view is the built-in one (not the browser).
  writeFileSync(
    join(home, '.config/syncthingtray.ini'),
    `[General]
v=1.3.2

[startup]
syncthingAutostart=false
showButton=false
showLauncherButton=false

[tray]
connections\\1\\label=bench
connections\\1\\syncthingUrl=${syncthing.url}
connections\\1\\apiKey=@ByteArray(${syncthing.apiKey})
connections\\1\\authEnabled=false
connections\\1\\autoConnect=true
connections\\size=1
dbusNotifications=false

[webview]
disabled=false
keepRunning=true
`,
  );
  const registered = nextItem(world);
  const before = new Set((await topWindows(world.display)).filter((w) => w.mapped).map((w) => w.id));
  const child = launch('syncthingtray', ['--wait', '--new-instance', ...(show ? ['--webui'] : [])], { env, cwd: home, stdio: 'ignore' });
  world.cleanups.push(() => stop(child));
  await Promise.race([
    registered,
    child.ended.then((how) => {
      throw new Error(`syncthingtray ended at start: ${JSON.stringify(how)}`);
    }),
  ]);
  if (show) {
    await poll(async () => (await topWindows(world.display)).find((w) => w.mapped && !before.has(w.id) && w.width > 300), {
      every: 250,
      timeout: 60_000,
    });
  }
  return child;
}

/// Syncthing and Syncthing Tray for one run: `start({ show })` adds one Syncthing Tray.
export async function startPeer(name, world, { show }) {
  if (name !== 'syncthingtray') throw new Error(`unknown peer ${name} (known: syncthingtray)`);
  world.syncthing ??= await startSyncthing(world);
  const tray = await startSyncthingTray(world, world.syncthing, { show });
  return { tray, syncthing: world.syncthing };
}

// An address as ss prints it, without port, brackets or interface.
function host(address) {
  const bare = address.replace(/:[^:]*$/, '').replace(/^\[|\]$/g, '').replace(/%.*$/, '');
  return bare;
}
const loopback = (h) => h.startsWith('127.') || h === '::1' || h.startsWith('::ffff:127.');
const wildcard = (h) => h === '*' || h === '0.0.0.0' || h === '::';

// The TCP and UDP sockets of `pids` as ss prints them, split into columns.
function socketsOf(pids) {
  const wanted = new Set(pids.map(Number));
  return execFileSync('ss', ['-tunapH'], { encoding: 'utf8' })
    .split('\n')
    .filter((line) => [...line.matchAll(/pid=(\d+)/g)].some((m) => wanted.has(Number(m[1]))))
    .map((line) => ({ line: line.trim(), cols: line.trim().split(/\s+/) }));
}

/// The addresses `pids` listen on (TCP) or are bound to (UDP), each once.
export function boundAddresses(pids) {
  return [...new Set(socketsOf(pids).filter(({ cols }) => cols[1] === 'LISTEN' || cols[0] === 'udp').map(({ cols }) => `${cols[0]} ${cols[4]}`))];
}

/// The TCP and UDP sockets of `pids` that are bound to, or talk to, anything but loopback, as
/// ss prints them; empty when all stays on this machine's loopback.
export function outsideLoopback(pids) {
  const out = [];
  for (const { line, cols } of socketsOf(pids)) {
    const [local, peer] = [cols[4], cols[5]].map(host);
    const localOk = loopback(local);
    const peerOk = loopback(peer) || wildcard(peer);
    if (!localOk || !peerOk) out.push(line);
  }
  return out;
}
