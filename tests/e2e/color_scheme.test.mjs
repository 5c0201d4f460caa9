// The window follows the desktop's colour scheme: the appearance setting of a stand-in desktop
// portal on the app's session bus, at start and live, and Qt's palette where no portal answers.
// The page is read in the real window's engine, which by itself never learns the desktop's
// preference (under Xvfb its prefers-color-scheme is always light).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startStandin } from '../standin/daemon.mjs';
import { mainWindow, pageLoaded, startApp } from './lib/app.mjs';
import { PREFER, startPortal } from './lib/portal.mjs';
import { until, untilEqual } from '../lib/wait.mjs';
import { promisify } from 'node:util';

// The page's --bg token in each scheme, as computed style gives it.
const BACKGROUND = { light: 'rgb(250, 250, 250)', dark: 'rgb(17, 17, 17)' };
// "Within a second or two" of a change, with room for a loaded machine.
const CHANGE_MS = 4_000;

const background = (app) => app.page.evaluate('getComputedStyle(document.body).backgroundColor');

// The mean grey level (0-255) of the page's scrollbar as the window draws it on the screen: a
// strip down the window's right edge, below the sticky header.
async function scrollbarGrey(app) {
  const shown = await mainWindow(app);
  const { stdout } = await promisify(execFile)(
    'sh',
    ['-c', 'import -window "$0" -crop 6x300+$(($1 - 9))+100 png:- | convert png:- -colorspace gray -format "%[fx:round(255*mean)]" info:', shown.id, String(shown.width)],
    { env: { ...process.env, DISPLAY: app.display } },
  );
  return Number(stdout);
}

// The app with the stand-in daemon of an enrolled machine (a harness to connect) and its window
// shown at start, with a stand-in portal on its bus from before it starts.
async function openWindow(t, { portal, env } = {}) {
  let standin;
  let stand;
  const app = await startApp({
    show: '',
    env,
    async prepare(home) {
      standin = await startStandin({ home, scenario: 'enrolled' });
    },
    async onBus(address) {
      if (portal) stand = await startPortal(address, portal);
    },
  });
  t.after(async () => {
    stand?.close();
    await app.close();
    await standin.close();
  });
  await pageLoaded(app);
  return { app, portal: stand };
}

// Breeze Dark's window and view colours in a kdeglobals, where Qt's KDE platform theme reads the
// palette of a Plasma 5 session.
function kdeConfig() {
  const configHome = mkdtempSync(join(tmpdir(), 'halvern-kde-'));
  const group = (name, background, foreground) =>
    `[Colors:${name}]\nBackgroundNormal=${background}\nBackgroundAlternate=${background}\nForegroundNormal=${foreground}\n\n`;
  writeFileSync(
    join(configHome, 'kdeglobals'),
    group('Window', '32,35,38', '252,252,252') +
      group('View', '20,22,24', '252,252,252') +
      group('Button', '41,44,48', '252,252,252') +
      group('Selection', '61,174,233', '252,252,252'),
  );
  return configHome;
}

test('the desktop portal says prefer-dark at start, then changes while the window is open', async (t) => {
  const { app, portal } = await openWindow(t, { portal: { scheme: PREFER.dark } });

  await t.test('the page is dark', async () => {
    await untilEqual(() => background(app), BACKGROUND.dark);
    assert.equal(await app.page.evaluate('document.documentElement.dataset.scheme'), 'dark');
    assert.equal(portal.calls.ReadOne, 1, 'asked once, with ReadOne');
  });

  await t.test('a change applies within seconds to the same document: its preview and scroll position stay', async (t) => {
    const connect = 'document.querySelector(\'button[data-act="connect"][data-kind="tern"]\')';
    await until(() => app.page.evaluate(`!!${connect}`), { what: 'the Connect button of "tern"' });
    await app.page.evaluate(`${connect}.click(); true`);
    await until(() => app.page.evaluate('!!document.getElementById("cwrite")'), { what: 'the Connect preview' });
    // the same document throughout: a reload would forget this mark, the preview and the scroll
    await app.page.evaluate('window.beforeChange = 1; document.body.style.minHeight = "4000px"; scrollTo(0, 300); true');

    for (const [to, scheme] of [['light', PREFER.light], ['dark', PREFER.dark]]) {
      await t.test(`to ${to}`, async () => {
        portal.set(scheme);
        await untilEqual(() => background(app), BACKGROUND[to], { timeout: CHANGE_MS, every: 100 });
        assert.deepEqual(
          await app.page.evaluate('[window.beforeChange, !!document.getElementById("cwrite"), scrollY]'),
          [1, true, 300],
        );
        // the scrollbar too, drawn on the screen
        // (Chromium 102's dark scrollbar is a mid grey on a #424242 track; its light one #f1f1f1)
        await until(async () => (to === 'dark' ? (await scrollbarGrey(app)) < 150 : (await scrollbarGrey(app)) > 190), {
          what: `a ${to} scrollbar`,
          timeout: CHANGE_MS,
        }).catch(async (error) => {
          error.message += `\nmean grey of the scrollbar: ${await scrollbarGrey(app)}`;
          throw error;
        });
      });
    }
  });

  await t.test("no preference leaves it to Qt's palette, light here", async () => {
    portal.set(PREFER.light);
    await untilEqual(() => background(app), BACKGROUND.light, { timeout: CHANGE_MS, every: 100 });
    // no preference: what Qt knows, which is light here
    portal.set(PREFER.none);
    await untilEqual(() => background(app), BACKGROUND.light, { timeout: CHANGE_MS, every: 100 });
  });
});

test('the scheme at start, from other portals or none', async (t) => {
  const cases = [
    ['a portal of version 1 (Read alone) saying prefer-dark: dark', { portal: { scheme: PREFER.dark, readOne: false } }, 'dark'],
    ['a portal that takes 2.5 s to answer prefer-dark: dark', { portal: { scheme: PREFER.dark, answerAfterMs: 2500 } }, 'dark'],
    ['no portal on the bus: light', {}, 'light'],
    ['a portal saying prefer-light: light', { portal: { scheme: PREFER.light } }, 'light'],
  ];
  for (const [what, options, scheme] of cases) {
    await t.test(what, async (t) => {
      const { app, portal } = await openWindow(t, options);
      await untilEqual(() => background(app), BACKGROUND[scheme]);
      assert.equal(await app.page.evaluate('document.documentElement.dataset.scheme'), scheme);
      if (options.portal?.readOne === false) assert.deepEqual(portal.calls, { ReadOne: 1, Read: 1 });
    });
  }
});

test("KDE's dark palette with no portal: the page is dark", async (t) => {
  const config = kdeConfig();
  t.after(() => rmSync(config, { recursive: true, force: true }));
  const { app } = await openWindow(t, {
    env: { XDG_CONFIG_HOME: config, XDG_CURRENT_DESKTOP: 'KDE', KDE_SESSION_VERSION: '5', QT_QPA_PLATFORMTHEME: 'kde' },
  });
  await untilEqual(() => background(app), BACKGROUND.dark);
});
