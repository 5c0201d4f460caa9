// A busy panel: many DBusMenu calls in flight on one tray menu at once, without pause, as a panel
// that reads the whole menu again on every change (and a person who keeps opening it) sends them.
// Qt answers them on its UI thread from calls its D-Bus thread has already queued, so whatever the
// app does to its exported menu meanwhile meets calls that are on their way.
import { setTimeout as sleep } from 'node:timers/promises';
import dbus from 'dbus-next';

const { Message, MessageType, Variant } = dbus;

const MENU = 'com.canonical.dbusmenu';
const INTROSPECTABLE = 'org.freedesktop.DBus.Introspectable';
// Longer than any answer of a live app takes, even on a loaded machine: a call past it counts as
// unanswered and its caller moves on.
const CALL_LIMIT_MS = 30_000;

function plain(value) {
  if (value instanceof Variant) return plain(value.value);
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object' && !Buffer.isBuffer(value)) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

/// The top-level entries of a GetLayout answer: { id, label, enabled, separator }.
function entriesOf(layout) {
  const [, , children] = layout;
  return children.map((child) => {
    const [id, props] = plain(child);
    return { id, label: props.label ?? '', enabled: props.enabled !== false, separator: props.type === 'separator' };
  });
}

const pick = (list) => list[Math.floor(Math.random() * list.length)];

export class MenuStress {
  /// Starts `layoutCallers` callers that each keep one GetLayout (whole tree) in flight, and
  /// `otherCallers` that keep one of AboutToShow, Event "clicked", GetGroupProperties or
  /// Introspect in flight, all on the menu at `path` of `service`, over a connection of its own.
  ///
  /// Event goes only to ids that cannot reach an action: ids only ever read as informational
  /// (disabled) lines, which an id stays for as long as its item is in the menu, and ids that a
  /// newer layout no longer holds (Qt never hands out an id again).
  static async start(busAddress, { service, path }, { layoutCallers = 20, otherCallers = 8 } = {}) {
    const bus = dbus.sessionBus({ busAddress });
    const stress = new MenuStress(bus, service, path);
    await bus.call(
      new Message({
        destination: 'org.freedesktop.DBus',
        path: '/org/freedesktop/DBus',
        interface: 'org.freedesktop.DBus',
        member: 'AddMatch',
        signature: 's',
        body: [`type='signal',interface='${MENU}',path='${path}'`],
      }),
    );
    bus.on('message', (msg) => {
      if (msg.type !== MessageType.SIGNAL || msg.interface !== MENU || msg.path !== path) return;
      stress.signals[msg.member] = (stress.signals[msg.member] ?? 0) + 1;
    });
    for (let i = 0; i < layoutCallers; i++) stress.#callers.push(stress.#keepCalling(() => stress.#getLayout()));
    for (let i = 0; i < otherCallers; i++) stress.#callers.push(stress.#keepCalling(() => stress.#other()));
    return stress;
  }

  #bus;
  #service;
  #path;
  #running = true;
  #callers = [];
  /// Per method: { answered, failed, unanswered }.
  calls = {};
  /// Per DBusMenu signal name: how many arrived.
  signals = {};
  /// Every distinct top-level layout read, as its labels, in the order first read.
  layouts = [];
  #layoutKeys = new Set();
  /// The ids of the newest layout read, and every item id read with its label.
  #newest = new Set();
  #idsRead = new Map();
  /// Item ids read disabled, and those ever read enabled.
  #disabledIds = new Set();
  #enabledIds = new Set();
  /// The last failure text per method, for a report.
  lastErrors = {};

  constructor(bus, service, path) {
    this.#bus = bus;
    this.#service = service;
    this.#path = path;
  }

  #count(member, outcome) {
    const entry = (this.calls[member] ??= { answered: 0, failed: 0, unanswered: 0 });
    entry[outcome] += 1;
  }

  async #call(iface, member, signature, body) {
    const message = new Message({ destination: this.#service, path: this.#path, interface: iface, member, signature, body });
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, CALL_LIMIT_MS, 'late');
    });
    try {
      const reply = await Promise.race([this.#bus.call(message), late]);
      if (reply === 'late') {
        this.#count(member, 'unanswered');
        return null;
      }
      this.#count(member, 'answered');
      return reply.body;
    } catch (error) {
      this.#count(member, 'failed');
      this.lastErrors[member] = `${error.type ?? ''} ${error.text ?? error.message}`.trim();
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  async #keepCalling(one) {
    while (this.#running) {
      // a gone or refusing app answers at once: no need to spin on it
      if (!(await one())) await sleep(20);
    }
  }

  async #getLayout() {
    const body = await this.#call(MENU, 'GetLayout', 'iias', [0, -1, []]);
    if (!body) return null;
    const [, layout] = body;
    const entries = entriesOf(layout);
    const items = entries.filter((e) => !e.separator);
    for (const e of items) {
      this.#idsRead.set(e.id, e.label);
      (e.enabled ? this.#enabledIds : this.#disabledIds).add(e.id);
    }
    // Qt answers queued calls in the order they came, so the last answer is the newest menu.
    this.#newest = new Set(entries.map((e) => e.id));
    const labels = entries.map((e) => (e.separator ? '---' : e.label));
    const key = JSON.stringify(labels);
    if (!this.#layoutKeys.has(key)) {
      this.#layoutKeys.add(key);
      this.layouts.push(labels);
    }
    return body;
  }

  /// Ids read in an earlier layout that the newest layout read no longer holds.
  staleIds() {
    return [...this.#idsRead.keys()].filter((id) => !this.#newest.has(id));
  }

  /// The label an id had when it was last read.
  labelOf(id) {
    return this.#idsRead.get(id);
  }

  /// One call other than GetLayout; resolves to its answer, or null.
  #other() {
    const now = Math.floor(Date.now() / 1000) >>> 0;
    const informational = [...this.#disabledIds].filter((id) => !this.#enabledIds.has(id));
    const harmless = [...informational, ...this.staleIds()];
    const known = [...this.#idsRead.keys()];
    switch (Math.floor(Math.random() * 4)) {
      case 0:
        return this.#call(MENU, 'AboutToShow', 'i', [0]);
      case 1:
        if (harmless.length === 0) return this.#call(MENU, 'AboutToShow', 'i', [0]);
        return this.#call(MENU, 'Event', 'isvu', [pick(harmless), 'clicked', new Variant('i', 0), now]);
      case 2:
        return this.#call(MENU, 'GetGroupProperties', 'aias', [Array.from({ length: Math.min(4, known.length) }, () => pick(known)), []]);
      default:
        return this.#call(INTROSPECTABLE, 'Introspect', '', []);
    }
  }

  /// Stops calling; resolves once every caller's call in flight has answered or timed out.
  async stop() {
    this.#running = false;
    await Promise.all(this.#callers);
    this.#bus.disconnect();
  }
}
