// What the app trusts as its own: only web addresses leave it for the browser, also the relay's
// address as machine.json stores it, and a program of another user on the daemon's loopback
// address is not taken for the person's daemon, by the tray or by the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { freePort, pageLoaded, startApp } from './lib/app.mjs';
import { readable } from './lib/dbus.mjs';
import { capture, launch, stop } from './lib/procs.mjs';
import { until } from '../lib/wait.mjs';

const OTHER_USER = 'halvern-test-other';

// A listener that answers like a daemon (enrolled, linked, up to date), so that taking it for the
// daemon would show in the menu, and that prints each request it gets.
const LISTENER = `
const reply = {
  '/api/state': { enrolled: true, machine: { name: 'not-yours', relay_url: 'https://relay.example.test' }, link: { connected: true, refused: [] }, version: '0.4.3' },
  '/api/harnesses': { harnesses: [] },
  '/api/connect': { auto: true, harnesses: [] },
};
require('node:http').createServer((req, res) => {
  console.log(req.method + ' ' + req.url);
  res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' });
  res.end(JSON.stringify(reply[req.url.split('?')[0]] ?? {}));
}).listen(Number(process.argv[1]), '127.0.0.1', () => console.log('ready'));
`;

/// The uid and gid of the test's other user, made when missing (CI starts on a fresh machine).
function otherUser() {
  try {
    execFileSync('getent', ['passwd', OTHER_USER], { stdio: 'ignore' });
  } catch {
    execFileSync('useradd', ['--system', '--no-create-home', OTHER_USER]);
  }
  const id = (flag) => Number(execFileSync('id', [flag, OTHER_USER], { encoding: 'utf8' }).trim());
  return { uid: id('-u'), gid: id('-g') };
}

test('the menu\'s account view opens only a web address, and says on standard error why not', async (t) => {
  const app = await startApp({
    prepare(home) {
      mkdirSync(join(home, '.halvern'));
      writeFileSync(join(home, '.halvern/machine.json'), JSON.stringify({ relay_url: 'file:///etc/passwd' }));
    },
  });
  t.after(() => app.close());
  await app.tray.choose('Open the account view in your browser');
  await until(() => /account view is not opened: relay_url .* not a web address/.test(app.stderr()), {
    what: 'the reason on standard error',
  });
  // The refusal comes before anything is started, so nothing can open after the line.
  assert.deepEqual(app.opened(), []);
});

test('another user\'s listener on the daemon\'s address is not the daemon: the menu and the page say so and send it nothing', async (t) => {
  if (process.getuid?.() !== 0) {
    t.skip('making a user and running a listener as it needs root');
    return;
  }
  const { uid, gid } = otherUser();
  const port = await freePort();
  const listener = launch('setpriv', [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', process.execPath, '-e', LISTENER, String(port)], {
    cwd: '/',
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => stop(listener));
  const heard = capture(listener.stdout);
  await until(() => heard.text.includes('ready\n'), { what: 'the other user\'s listener' });
  const requests = () => heard.text.split('\n').filter((line) => line !== '' && line !== 'ready');

  const app = await startApp({
    show: '1',
    prepare(home) {
      mkdirSync(join(home, '.halvern'));
      writeFileSync(join(home, '.halvern/daemon.addr'), `http://127.0.0.1:${port}\n`);
    },
  });
  t.after(() => app.close());

  await pageLoaded(app);
  // Three checks of the page's, in which the tray has polled at least once more; a page that took
  // the listener for its daemon shows its machine instead.
  const shown = await until(async () => {
    const [title, tries] = await app.page.evaluate('[document.querySelector("h2")?.textContent, Number(document.getElementById("main").dataset.tries)]');
    return (tries >= 3 || (title && title !== 'Waiting for the Halvern daemon')) && title;
  }, { what: 'three checks of the page' });
  assert.equal(shown, 'Waiting for the Halvern daemon');
  assert.equal(readable(await app.tray.menu())[0], '(disabled) Daemon not running');
  assert.deepEqual(requests(), []);
  await until(() => app.stderr().includes(`belongs to user ${OTHER_USER} (uid ${uid})`), { what: 'whose listener it is' });
  // Said once, not at every poll.
  assert.equal(app.stderr().split(`belongs to user ${OTHER_USER}`).length, 2, app.stderr());
});
