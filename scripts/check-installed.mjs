// The installed package, started as a person starts it, in the root where it was installed
// (scripts/release-root): the tray item registers with a panel on the session bus, its icon goes
// out by the symbolic name that the package installs (which needs Qt's SVG plugins: without them
// the tray falls back to pixels), its menu holds Quit, Quit ends the app with 0, and standard error
// stays quiet. The panel runs here, the app in the root; they meet on a bus whose socket lies in
// the root's /run.
//
//   node scripts/check-installed.mjs ROOT_NAME
import { mkdirSync, existsSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startBus, Panel } from '../tests/e2e/lib/dbus.mjs';
import { launch, stop, capture } from '../tests/e2e/lib/procs.mjs';

const REPO = resolve(fileURLToPath(import.meta.url), '../..');
const name = process.argv[2];
if (!name) {
  console.log('usage: node scripts/check-installed.mjs ROOT_NAME');
  process.exit(2);
}
const root = join(REPO, 'out/roots', name);
const ICON = 'halvern-tray-symbolic';
const ICON_FILE = `/usr/share/icons/hicolor/scalable/apps/${ICON}.svg`;
const START_LIMIT_MS = 60_000;

let passed = 0;
let failed = 0;
function check(what, ok, detail = '') {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}${!ok && detail ? `\n  ${detail}` : ''}`);
  return ok;
}

const runDir = join(root, 'run/halvern-check');
rmSync(runDir, { recursive: true, force: true });
mkdirSync(join(runDir, 'runtime'), { recursive: true, mode: 0o700 });
const bus = await startBus(runDir);
// and a system bus, as a person's machine has: QtWebEngine 6.11 connects to it at start
mkdirSync(join(runDir, 'system'), { mode: 0o700 });
const systemBus = await startBus(join(runDir, 'system'), { type: 'system' });
const panel = await Panel.connect(bus.address);
const registered = new Promise((done) => panel.once('item', done));

// The bus's socket as the root sees it.
const inside = (address) => address.replace(`unix:path=${root}/`, 'unix:path=/');
const app = launch(join(REPO, 'scripts/release-root'), [
  name, 'run', 'env', `DBUS_SESSION_BUS_ADDRESS=${inside(bus.address)}`,
  `DBUS_SYSTEM_BUS_ADDRESS=${inside(systemBus.address)}`, 'XDG_RUNTIME_DIR=/run/halvern-check/runtime',
  'xvfb-run', '-a', '-s', '-nolisten tcp', 'halvern-tray',
], { stdio: ['ignore', 'pipe', 'pipe'] });
const out = capture(app.stdout);
const err = capture(app.stderr);

try {
  const item = await Promise.race([registered, app.ended.then(() => null), sleep(START_LIMIT_MS).then(() => null)]);
  if (check('the installed app starts and its tray item registers', item !== null, `stdout: ${out.text}\nstderr: ${err.text}`)) {
    const tray = panel.tray(item);
    const props = await tray.properties();
    check(`the icon goes out as ${ICON}`, props.IconName === ICON, `IconName: ${JSON.stringify(props.IconName)}`);
    check(`the package installed ${ICON_FILE}`, existsSync(join(root, ICON_FILE)));
    const menu = await tray.menu();
    check('the menu holds Quit', menu.some((e) => e.text === 'Quit'), JSON.stringify(menu));
    await tray.choose('Quit');
    const how = await Promise.race([app.ended, sleep(30_000).then(() => 'still running')]);
    check('Quit ends it with 0', how?.code === 0, JSON.stringify(how));
    // The window program starts ahead of an open when the menu is read: as root it runs without
    // its sandbox, which only a test run sets (QTWEBENGINE_DISABLE_SANDBOX), and says so.
    const said = err.text.split('\n').filter((l) => l.trim() && l !== 'Sandboxing disabled by user.');
    check('standard error stays quiet', said.length === 0, said.join('\n'));
  }
} finally {
  await stop(app);
  panel.close();
  await bus.close();
  await systemBus.close();
  rmSync(runDir, { recursive: true, force: true });
}
console.log(`# pass ${passed}`);
console.log(`# fail ${failed}`);
process.exit(failed === 0 ? 0 : 1);
