// The Chromium versions of the engines that show the machine page, for the page's compatibility
// check (eslint.config.mjs): the page must work in each. Those are the engines of the Qt the
// supported Debian releases ship, and whatever engine a build here links: each app build writes
// the version of its QtWebEngine to build/<dir>/engine-chromium-version (tools/CMakeLists.txt).
// Run as a script, it prints the targets and where each came from.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const FILE = 'engine-chromium-version';
// The releases the app is built for: keep in step with scripts/setup and the Qt version
// find_package asks for.
const RELEASE_ENGINES = [
  { major: 102, from: 'Qt 6.4, Debian 12' },
  { major: 122, from: 'Qt 6.8, Debian 13' },
];

/// [{major, from}], oldest first: each Chromium major version the page must work in, and where it
/// was read.
export function engineChromiums(root = ROOT) {
  let dirs = [];
  try {
    dirs = fs.readdirSync(path.join(root, 'build'), { withFileTypes: true }).filter((d) => d.isDirectory());
  } catch {
    // No build directory yet.
  }
  const found = new Map(RELEASE_ENGINES.map((e) => [e.major, e]));
  for (const dir of dirs) {
    const file = path.join(root, 'build', dir.name, FILE);
    let text;
    try {
      text = fs.readFileSync(file, 'utf8').trim();
    } catch {
      continue;
    }
    const m = /^(\d+)\.\d+\.\d+\.\d+$/.exec(text);
    if (!m) throw new Error(`${file} holds no Chromium version: ${JSON.stringify(text)}`);
    const major = Number(m[1]);
    if (!found.has(major)) found.set(major, { major, from: path.relative(root, file) });
  }
  return [...found.values()].sort((a, b) => a.major - b.major);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const targets = engineChromiums().map(({ major, from }) => `chrome ${major} (${from})`);
  console.log(`page compatibility targets: ${targets.join(', ')}`);
}
