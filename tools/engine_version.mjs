// The Chromium version of the engine that shows the machine page, for the page's compatibility
// check (eslint.config.mjs). Each app build writes the version of the QtWebEngine it links to
// build/<dir>/engine-chromium-version (tools/CMakeLists.txt); with several builds the oldest
// counts. Before any build it is Chromium 102, the engine of Qt 6.4, the oldest Qt the build
// accepts. Run as a script, it prints the target and where it came from.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const FILE = 'engine-chromium-version';
// QtWebEngine 6.4 is Chromium 102; keep in step with the Qt version find_package asks for.
const OLDEST_QT_CHROMIUM = 102;

/// {major, from}: the Chromium major version the page must work in, and where it was read.
export function engineChromium(root = ROOT) {
  let dirs = [];
  try {
    dirs = fs.readdirSync(path.join(root, 'build'), { withFileTypes: true }).filter((d) => d.isDirectory());
  } catch {
    // No build directory yet.
  }
  let oldest = null;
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
    if (!oldest || major < oldest.major) oldest = { major, from: path.relative(root, file) };
  }
  return oldest ?? { major: OLDEST_QT_CHROMIUM, from: 'Qt 6.4, as no build has written its own yet' };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { major, from } = engineChromium();
  console.log(`page compatibility target: chrome ${major} (${from})`);
}
