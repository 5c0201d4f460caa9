import { execFile } from 'node:child_process';
import net from 'node:net';
import { promisify } from 'node:util';
import { launch, stop, capture } from './procs.mjs';

const run = promisify(execFile);

/// Starts Xvfb on a display number it picks itself; resolves once the server accepts clients.
export async function startXvfb() {
  const child = launch('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const log = capture(child.stderr);
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.ended.then((how) => reject(new Error(`Xvfb ended early (${JSON.stringify(how)}): ${log.text}`)));
  });
  const display = `:${number}`;
  return { display, close: () => stop(child) };
}

async function x(display, command, args) {
  const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: display } });
  return stdout;
}

/// Every top-level window of the display with its name, map state and size.
export async function topWindows(display) {
  const tree = await x(display, 'xwininfo', ['-root', '-children']);
  const found = [];
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)):/);
    if (!m) continue;
    let info;
    try {
      info = await x(display, 'xwininfo', ['-id', m[1]]);
    } catch {
      continue; // gone meanwhile
    }
    const field = (label) => info.match(new RegExp(`${label}:\\s+(\\S+)`))?.[1];
    found.push({
      id: m[1],
      name: m[2] ?? null,
      mapped: field('Map State') === 'IsViewable',
      width: Number(field('Width')),
      height: Number(field('Height')),
    });
  }
  return found;
}

/// Presses a key on the display (sent to whatever holds the keyboard).
export async function pressKey(display, key) {
  await x(display, 'xdotool', ['key', key]);
}

function pad4(n) {
  return (4 - (n % 4)) % 4;
}

/// Asks a window to close the way a window manager's close button does: an ICCCM
/// WM_DELETE_WINDOW client message. (xdotool's windowclose destroys the window instead.)
export async function requestClose(display, windowId) {
  const number = display.replace(/^:/, '').split('.')[0];
  const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
  let buffered = Buffer.alloc(0);
  let waiting = null;
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    waiting?.();
  });
  const failed = new Promise((_, reject) => socket.once('error', reject));
  const take = (size) =>
    Promise.race([
      failed,
      new Promise((resolve) => {
        const check = () => {
          if (buffered.length < size) return;
          waiting = null;
          const out = buffered.subarray(0, size);
          buffered = buffered.subarray(size);
          resolve(out);
        };
        waiting = check;
        check();
      }),
    ]);

  try {
    await Promise.race([failed, new Promise((resolve) => socket.once('connect', resolve))]);
    const setup = Buffer.alloc(12);
    setup.write('l', 0, 'latin1');
    setup.writeUInt16LE(11, 2);
    socket.write(setup);
    const head = await take(8);
    if (head[0] !== 1) throw new Error(`X server refused the connection (status ${head[0]})`);
    await take(head.readUInt16LE(6) * 4);

    const internAtom = async (name) => {
      const req = Buffer.alloc(8 + name.length + pad4(name.length));
      req[0] = 16;
      req.writeUInt16LE(req.length / 4, 2);
      req.writeUInt16LE(name.length, 4);
      req.write(name, 8, 'latin1');
      socket.write(req);
      const reply = await take(32);
      if (reply[0] !== 1) throw new Error(`InternAtom ${name} failed (code ${reply[1]})`);
      return reply.readUInt32LE(8);
    };
    const protocols = await internAtom('WM_PROTOCOLS');
    const deleteWindow = await internAtom('WM_DELETE_WINDOW');
    const window = Number.parseInt(windowId, 16);

    const send = Buffer.alloc(44);
    send[0] = 25; // SendEvent, no propagation, empty event mask: delivered to the window's owner
    send.writeUInt16LE(11, 2);
    send.writeUInt32LE(window, 4);
    send.writeUInt32LE(0, 8);
    send[12] = 33; // ClientMessage
    send[13] = 32;
    send.writeUInt32LE(window, 16);
    send.writeUInt32LE(protocols, 20);
    send.writeUInt32LE(deleteWindow, 24);
    socket.write(send);

    // a round trip (GetInputFocus) so the event has left before the socket closes
    const sync = Buffer.alloc(4);
    sync[0] = 43;
    sync.writeUInt16LE(1, 2);
    socket.write(sync);
    const reply = await take(32);
    if (reply[0] !== 1) throw new Error(`SendEvent failed (code ${reply[1]})`);
  } finally {
    socket.destroy();
  }
}
