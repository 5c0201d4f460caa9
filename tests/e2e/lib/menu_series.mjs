// A series of daemon answers for comparing a long-running app's menu with a fresh app's: a few
// distinct answers, walked in an order that makes every kind of change.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStandin } from '../../standin/daemon.mjs';
import { freePort } from './app.mjs';

const harness = (name, unread = 0) => ({ name, unread, process: null });

const CONNECT = {
  auto: true,
  harnesses: [
    { kind: 'quill', display: 'Quill', state: 'connected', detected: true },
    { kind: 'tern', display: 'Tern', state: 'new', detected: true },
  ],
};

function answers({ name = 'series-box', version = '0.4.3', harnesses = [], connect = null }) {
  return {
    state: {
      enrolled: true,
      machine: { name, relay_url: 'https://relay.example.test' },
      link: { connected: true, refused: [] },
      version,
    },
    harnesses,
    connect,
  };
}

// The daemon's distinct answers; STOPPED is no daemon at all.
export const STOPPED = 'stopped';
export const MODELS = {
  four: answers({ harnesses: ['a', 'b', 'c', 'd'].map((n) => harness(n)) }),
  oneOld: answers({ version: '0.4.2', harnesses: [harness('a', 2)], connect: CONNECT }),
  noneConnect: answers({ connect: CONNECT }),
  twins: answers({ version: '0.4.2', harnesses: [harness('x'), harness('x')] }),
  renamed: answers({ harnesses: [harness('b'), harness('a2'), harness('x')], connect: CONNECT }),
  sixOld: answers({ name: 'other-box', version: '0.4.2', harnesses: ['a', 'b', 'c', 'd', 'e', 'f'].map((n) => harness(n)) }),
  [STOPPED]: null,
};

// 33 changes; each differs from the one before, and each kind of change occurs: harnesses
// coming, going and renamed, the upgrade item and the connect line coming and going, the daemon
// stopping and starting.
export const SERIES = [
  'four', 'oneOld', 'noneConnect', STOPPED, 'twins', 'four', 'renamed', 'oneOld', 'sixOld', STOPPED,
  'noneConnect', 'twins', 'renamed', 'sixOld', 'four', STOPPED, 'oneOld', 'twins', 'sixOld',
  'noneConnect', 'renamed', 'four', 'twins', STOPPED, 'sixOld', 'oneOld', 'renamed', 'noneConnect',
  'four', 'sixOld', STOPPED, 'renamed', 'twins', 'oneOld',
];

/// Lays out the daemon for `key` in `home` before an app starts: a stand-in at that answer
/// (returned), or for STOPPED an address where nothing listens.
export async function daemonAt(home, key) {
  if (MODELS[key]) {
    const standin = await startStandin({ home, port: 0, scenario: 'enrolled' });
    standin.setModel(MODELS[key]);
    return standin;
  }
  mkdirSync(join(home, '.halvern'), { recursive: true });
  writeFileSync(join(home, '.halvern/daemon.addr'), `http://127.0.0.1:${await freePort()}\n`);
  return null;
}

/// Walks a running app's daemon through SERIES: `each(step, key)` is awaited after every change.
/// `daemon.standin` is the stand-in running at each moment (null while stopped), for the caller
/// to close at the end.
export async function walkSeries(home, daemon, each) {
  let step = 0;
  for (const key of SERIES) {
    step += 1;
    if (key === STOPPED) {
      await daemon.standin.close();
      daemon.standin = null;
    } else if (!daemon.standin) {
      // a new daemon announces itself by writing its address file
      daemon.standin = await startStandin({ home, port: 0, scenario: 'enrolled' });
      daemon.standin.setModel(MODELS[key]);
    } else {
      daemon.standin.setModel(MODELS[key]);
    }
    await each(step, key);
  }
}
