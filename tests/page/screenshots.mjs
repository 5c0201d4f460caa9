// Writes the page's screenshots under docs/: the machine view (demo scenario) in light and dark
// mode and the waiting card, at the window's size of 1100 x 720. Not part of the test run:
//   node tests/page/screenshots.mjs [output directory]

import path from 'node:path';
import fs from 'node:fs';
import {
  ROOT, launchBrowser, startPageServer, daemon, openPage, until, defaultCommand, removeHomes,
} from './helpers.mjs';

const outDir = path.resolve(process.argv[2] || path.join(ROOT, 'docs'));
fs.mkdirSync(outDir, { recursive: true });

const browser = await launchBrowser();
const server = await startPageServer();
const sd = await daemon('demo');
try {
  for (const colorScheme of ['light', 'dark']) {
    const p = await openPage(browser, server, { daemon: sd.url, bridge: true, colorScheme, time: null });
    await until(async () => (await p.page.textContent('#head')).includes('app v'), 'versions in the header');
    const file = path.join(outDir, `page-${colorScheme}.png`);
    await p.page.screenshot({ path: file });
    console.log(file);
    await p.close();
  }
  // The default address, kept silent whatever runs on this machine.
  const p = await openPage(browser, server, {
    setup: (page) => page.route('http://127.0.0.1:7777/**', (route) => route.abort()),
    bridge: (name, args) => (name === 'daemon_bundled' ? true : defaultCommand(name, args)),
    time: null,
  });
  await p.page.locator('#install').waitFor();
  const file = path.join(outDir, 'page-waiting.png');
  await p.page.screenshot({ path: file });
  console.log(file);
  await p.close();
} finally {
  await sd.close();
  await browser.close();
  await server.close();
  removeHomes();
}
