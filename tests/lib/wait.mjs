// Waiting helpers shared by the Node test suites, the demo and the measurements.

import { setTimeout as sleep } from 'node:timers/promises';
import { isDeepStrictEqual, inspect } from 'node:util';

/// Generous by design: the app, its web engine and the poller share two loaded cores.
export const DEADLINE_MS = 45_000;

/// Polls `probe` until it returns something truthy; returns that value.
export async function until(probe, { what = 'condition', timeout = DEADLINE_MS, every = 250 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}; last seen: ${inspect(last, { depth: 6 })}`);
    }
    await sleep(every);
  }
}

/// Polls `read` until its value deep-equals `expected`; returns the value.
export async function untilEqual(read, expected, options = {}) {
  let seen;
  try {
    await until(async () => {
      seen = await read();
      return isDeepStrictEqual(seen, expected);
    }, options);
  } catch (error) {
    error.message += `\nexpected: ${inspect(expected, { depth: 6 })}\nactual: ${inspect(seen, { depth: 6 })}`;
    throw error;
  }
  return seen;
}
