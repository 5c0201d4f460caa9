// Writes the page's full-page screenshots under docs/, at the window's width of 1100: the machine
// view (demo scenario) and the waiting card in light and dark mode, and an open connection
// preview. Not part of the test run:
//   node tests/page/screenshots.mjs [output directory]

import path from 'node:path';
import fs from 'node:fs';
import {
  ROOT, launchBrowser, startPageServer, daemon, openPage, until, defaultCommand, removeHomes,
} from './helpers.mjs';

const outDir = path.resolve(process.argv[2] || path.join(ROOT, 'docs'));
fs.mkdirSync(outDir, { recursive: true });

async function shoot(page, name) {
  const file = path.join(outDir, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log(file);
}

const browser = await launchBrowser();
const server = await startPageServer();
const sd = await daemon(null, 'demo');
try {
  for (const colorScheme of ['light', 'dark']) {
    const p = await openPage(null, { browser, server }, { daemon: sd.url, bridge: true, colorScheme, time: null });
    await until(async () => (await p.page.textContent('#head')).includes('app v'), { what: 'versions in the header' });
    await shoot(p.page, `page-${colorScheme}.png`);
    if (colorScheme === 'light') {
      await p.page.click('table.conn button[data-kind="wren"]');
      await p.page.locator('tr.confirm').waitFor();
      // Connect scrolled the preview's buttons into view; a full-page shot is taken from the top,
      // or the sticky header lands in its middle.
      await p.page.evaluate(() => scrollTo(0, 0));
      await shoot(p.page, 'page-preview.png');
    }
    await p.close();

    // The default address, kept silent whatever runs on this machine.
    const w = await openPage(null, { browser, server }, {
      setup: (page) => page.route('http://127.0.0.1:7777/**', (route) => route.abort()),
      bridge: (name, args) => (name === 'daemon_bundled' ? true : defaultCommand(name, args)),
      colorScheme,
      time: null,
    });
    await w.page.locator('#install').waitFor();
    await shoot(w.page, colorScheme === 'light' ? 'page-waiting.png' : 'page-waiting-dark.png');
    await w.close();
  }
} finally {
  await sd.close();
  await browser.close();
  await server.close();
  removeHomes();
}
