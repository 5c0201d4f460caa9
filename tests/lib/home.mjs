// Throwaway homes for stand-in daemons and the app: fresh directories under the system's temporary
// one, removed together by removeHomes (a suite's `after`).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const homes = [];

export function tempHome(prefix = 'halvern-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  homes.push(dir);
  return dir;
}

export function removeHomes() {
  for (const dir of homes.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
}
