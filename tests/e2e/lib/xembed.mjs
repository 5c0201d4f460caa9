import net from 'node:net';

// An XEmbed system tray in miniature (freedesktop system tray protocol 0.3), spoken over the X
// protocol directly: it owns _NET_SYSTEM_TRAY_S0, announces itself, may announce its colours in
// _NET_SYSTEM_TRAY_COLORS, collects dock requests and reads the docked icons' pixels.

const pad4 = (n) => (4 - (n % 4)) % 4;

const OP = {
  CreateWindow: 1,
  ReparentWindow: 7,
  MapWindow: 8,
  GetGeometry: 14,
  InternAtom: 16,
  ChangeProperty: 18,
  SetSelectionOwner: 22,
  GetSelectionOwner: 23,
  SendEvent: 25,
  GetImage: 73,
};
const CLIENT_MESSAGE = 33;
const ATOM_CARDINAL = 6;
const STRUCTURE_NOTIFY_MASK = 0x20000;
const SYSTEM_TRAY_REQUEST_DOCK = 0;

class XConnection {
  #socket;
  #buffered = Buffer.alloc(0);
  #sequence = 0;
  #pending = new Map();
  #setupWaiter = null;
  #failure = null;
  onEvent = () => {};

  static async open(display) {
    const number = display.replace(/^:/, '').split('.')[0];
    const x = new XConnection(net.createConnection(`/tmp/.X11-unix/X${number}`));
    await x.#setup();
    return x;
  }

  constructor(socket) {
    this.#socket = socket;
    socket.on('data', (chunk) => {
      this.#buffered = Buffer.concat([this.#buffered, chunk]);
      this.#drain();
    });
    socket.on('error', (error) => this.#fail(error));
    socket.on('close', () => this.#fail(new Error('X connection closed')));
  }

  #fail(error) {
    this.#failure ??= error;
    for (const { reject } of this.#pending.values()) reject(error);
    this.#pending.clear();
    this.#setupWaiter?.reject(error);
  }

  async #setup() {
    await new Promise((resolve, reject) => {
      this.#socket.once('connect', resolve);
      this.#socket.once('error', reject);
    });
    const setup = Buffer.alloc(12);
    setup.write('l', 0, 'latin1');
    setup.writeUInt16LE(11, 2);
    const reply = await new Promise((resolve, reject) => {
      this.#setupWaiter = { resolve, reject };
      this.#socket.write(setup);
      this.#drain();
    });
    if (reply[0] !== 1) throw new Error(`X server refused the connection (status ${reply[0]})`);
    this.idBase = reply.readUInt32LE(12);
    const vendorLength = reply.readUInt16LE(24);
    const formats = reply[29];
    const screen = 40 + vendorLength + pad4(vendorLength) + 8 * formats;
    this.root = reply.readUInt32LE(screen);
    this.nextId = 1;
  }

  #drain() {
    for (;;) {
      if (this.#setupWaiter) {
        if (this.#buffered.length < 8) return;
        const size = 8 + this.#buffered.readUInt16LE(6) * 4;
        if (this.#buffered.length < size) return;
        const waiter = this.#setupWaiter;
        this.#setupWaiter = null;
        waiter.resolve(this.#take(size));
        continue;
      }
      if (this.#buffered.length < 32) return;
      const kind = this.#buffered[0];
      const size = kind === 1 ? 32 + this.#buffered.readUInt32LE(4) * 4 : 32;
      if (this.#buffered.length < size) return;
      const message = this.#take(size);
      if (kind === 0 || kind === 1) {
        const sequence = message.readUInt16LE(2);
        const waiter = this.#pending.get(sequence);
        this.#pending.delete(sequence);
        if (kind === 1) waiter?.resolve(message);
        else waiter?.reject(new Error(`X error ${message[1]} for request ${message[10]}`));
      } else {
        this.onEvent(message);
      }
    }
  }

  #take(size) {
    const out = this.#buffered.subarray(0, size);
    this.#buffered = this.#buffered.subarray(size);
    return out;
  }

  /// Sends one request; resolves with its reply, or (for requests without one) after a round trip.
  async request(opcode, data, body, { reply = false } = {}) {
    if (this.#failure) throw this.#failure;
    const length = 4 + body.length + pad4(body.length);
    const packet = Buffer.alloc(length);
    packet[0] = opcode;
    packet[1] = data;
    packet.writeUInt16LE(length / 4, 2);
    body.copy(packet, 4);
    const sequence = (this.#sequence = (this.#sequence + 1) & 0xffff);
    this.#socket.write(packet);
    if (reply) {
      return new Promise((resolve, reject) => this.#pending.set(sequence, { resolve, reject }));
    }
    // GetInputFocus as a round trip: an error for the request arrives before its reply
    const done = new Promise((resolve, reject) => this.#pending.set(sequence, { resolve, reject }));
    await this.request(43, 0, Buffer.alloc(0), { reply: true });
    if (this.#pending.has(sequence)) this.#pending.delete(sequence);
    return Promise.race([done, Promise.resolve(null)]);
  }

  async atom(name) {
    const body = Buffer.alloc(4 + name.length);
    body.writeUInt16LE(name.length, 0);
    body.write(name, 4, 'latin1');
    const reply = await this.request(OP.InternAtom, 0, body, { reply: true });
    return reply.readUInt32LE(8);
  }

  newId() {
    return this.idBase | this.nextId++;
  }

  close() {
    this.#socket.destroy();
  }
}

/// The window owning the selection `name` on `display` (e.g. _NET_SYSTEM_TRAY_S0, a tray's), as
/// xwininfo writes window ids, or null while none does.
export async function selectionOwner(display, name) {
  const x = await XConnection.open(display);
  try {
    const selection = Buffer.alloc(4);
    selection.writeUInt32LE(await x.atom(name), 0);
    const owner = (await x.request(OP.GetSelectionOwner, 0, selection, { reply: true })).readUInt32LE(8);
    return owner === 0 ? null : `0x${owner.toString(16)}`;
  } finally {
    x.close();
  }
}

/// Starts a tray manager on `display`. `colors` (optional) is the foreground as [r, g, b] in
/// 0-255, announced in _NET_SYSTEM_TRAY_COLORS (the other three colours are set alike).
export async function startXEmbedTray(display, { colors } = {}) {
  const x = await XConnection.open(display);
  const docked = [];
  let dockWaiters = [];
  const [selection, manager, opcode, colorsAtom] = [
    await x.atom('_NET_SYSTEM_TRAY_S0'),
    await x.atom('MANAGER'),
    await x.atom('_NET_SYSTEM_TRAY_OPCODE'),
    await x.atom('_NET_SYSTEM_TRAY_COLORS'),
  ];
  const window = x.newId();
  // Embeds a docking icon as a tray does: into the tray's window, mapped.
  const embed = async (icon) => {
    const reparent = Buffer.alloc(12);
    reparent.writeUInt32LE(icon, 0);
    reparent.writeUInt32LE(window, 4);
    await x.request(OP.ReparentWindow, 0, reparent);
    const map = Buffer.alloc(4);
    map.writeUInt32LE(icon, 0);
    await x.request(OP.MapWindow, 0, map);
    docked.push(icon);
    for (const wake of dockWaiters) wake();
    dockWaiters = [];
  };
  x.onEvent = (event) => {
    if ((event[0] & 0x7f) !== CLIENT_MESSAGE || event.readUInt32LE(8) !== opcode) return;
    if (event.readUInt32LE(16) !== SYSTEM_TRAY_REQUEST_DOCK) return;
    embed(event.readUInt32LE(20)).catch(() => {});
  };

  const create = Buffer.alloc(28);
  create.writeUInt32LE(window, 0);
  create.writeUInt32LE(x.root, 4);
  create.writeUInt16LE(64, 12); // 64 x 64 at the top left
  create.writeUInt16LE(64, 14);
  create.writeUInt16LE(1, 18); // InputOutput, CopyFromParent visual, no values
  await x.request(OP.CreateWindow, 0, create);
  const mapTray = Buffer.alloc(4);
  mapTray.writeUInt32LE(window, 0);
  await x.request(OP.MapWindow, 0, mapTray);

  if (colors) {
    const values = Buffer.alloc(48);
    for (let i = 0; i < 12; i++) values.writeUInt32LE(colors[i % 3] * 0x101, i * 4);
    const property = Buffer.alloc(20 + values.length);
    property.writeUInt32LE(window, 0);
    property.writeUInt32LE(colorsAtom, 4);
    property.writeUInt32LE(ATOM_CARDINAL, 8);
    property[12] = 32;
    property.writeUInt32LE(12, 16);
    values.copy(property, 20);
    await x.request(OP.ChangeProperty, 0, property);
  }

  const own = Buffer.alloc(12);
  own.writeUInt32LE(window, 0);
  own.writeUInt32LE(selection, 4);
  await x.request(OP.SetSelectionOwner, 0, own);

  const announce = Buffer.alloc(40);
  announce.writeUInt32LE(x.root, 0);
  announce.writeUInt32LE(STRUCTURE_NOTIFY_MASK, 4);
  announce[8] = CLIENT_MESSAGE;
  announce[9] = 32;
  announce.writeUInt32LE(x.root, 12);
  announce.writeUInt32LE(manager, 16);
  announce.writeUInt32LE(0, 20); // CurrentTime
  announce.writeUInt32LE(selection, 24);
  announce.writeUInt32LE(window, 28);
  await x.request(OP.SendEvent, 0, announce);

  return {
    /// Icon windows that asked to dock, in order.
    docked,
    /// Resolves with the first icon window that asks to dock.
    async firstDock() {
      while (docked.length === 0) await new Promise((wake) => dockWaiters.push(wake));
      return docked[0];
    },
    /// The window's pixels as [r, g, b] rows (depth 24 or 32, as Xvfb serves them).
    async pixels(id) {
      const geometry = Buffer.alloc(4);
      geometry.writeUInt32LE(id, 0);
      const g = await x.request(OP.GetGeometry, 0, geometry, { reply: true });
      const [width, height] = [g.readUInt16LE(16), g.readUInt16LE(18)];
      const get = Buffer.alloc(16);
      get.writeUInt32LE(id, 0);
      get.writeUInt16LE(width, 8);
      get.writeUInt16LE(height, 10);
      get.writeUInt32LE(0xffffffff, 12);
      const image = await x.request(OP.GetImage, 2, get, { reply: true });
      const data = image.subarray(32);
      const rows = [];
      for (let y = 0; y < height; y++) {
        const row = [];
        for (let px = 0; px < width; px++) {
          const at = (y * width + px) * 4;
          row.push([data[at + 2], data[at + 1], data[at]]);
        }
        rows.push(row);
      }
      return rows;
    },
    close: () => x.close(),
  };
}
