import { EventEmitter } from 'node:events';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import dbus from 'dbus-next';
import { launch, stop, capture } from './procs.mjs';

const { Message, Variant } = dbus;

const WATCHER = 'org.kde.StatusNotifierWatcher';
const WATCHER_PATH = '/StatusNotifierWatcher';
const ITEM = 'org.kde.StatusNotifierItem';
const MENU = 'com.canonical.dbusmenu';
const PROPS = 'org.freedesktop.DBus.Properties';

/// A private session bus, so nothing outside the test joins it. It activates services only from
/// `serviceDir` when one is given (a directory of the test's own .service files), none otherwise.
/// `type` 'system' makes it a throwaway system bus for programs that want one.
export async function startBus(dir, { serviceDir, type = 'session' } = {}) {
  const config = join(dir, 'bus.conf');
  const services = serviceDir ? `\n  <servicedir>${serviceDir}</servicedir>` : '';
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>${type}</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>${services}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const child = launch('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = capture(child.stderr);
  const address = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.ended.then((how) => reject(new Error(`dbus-daemon ended early (${JSON.stringify(how)}): ${log.text}`)));
  });
  return { address, close: () => stop(child) };
}

const WATCHER_XML = `<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="${WATCHER}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
`;

/// A desktop panel in miniature: owns the StatusNotifierWatcher name, accepts item
/// registrations, and reads and clicks the registered items as a panel does.
export class Panel extends EventEmitter {
  /// `hostRegistered` false: the watcher comes before its host, as Plasma's (kded's watcher, then
  /// plasmashell's host); registerHost() brings the host.
  static async connect(address, { hostRegistered = true } = {}) {
    const panel = new Panel(dbus.sessionBus({ busAddress: address }));
    panel.#hostRegistered = hostRegistered;
    await panel.#serve();
    return panel;
  }

  #bus;
  #hostRegistered = true;
  /** @type {{service: string, path: string}[]} */
  items = [];

  constructor(bus) {
    super();
    this.#bus = bus;
  }

  #watcherProps() {
    return {
      RegisteredStatusNotifierItems: new Variant('as', this.items.map((i) => `${i.service}${i.path}`)),
      IsStatusNotifierHostRegistered: new Variant('b', this.#hostRegistered),
      ProtocolVersion: new Variant('i', 0),
    };
  }

  async #serve() {
    const bus = this.#bus;
    bus.addMethodHandler((msg) => {
      if (msg.path !== WATCHER_PATH) return false;
      const reply = (signature, body) => bus.send(Message.newMethodReturn(msg, signature, body));
      if (msg.interface === 'org.freedesktop.DBus.Introspectable' && msg.member === 'Introspect') {
        reply('s', [WATCHER_XML]);
      } else if (msg.interface === PROPS && msg.member === 'GetAll') {
        reply('a{sv}', [msg.body[0] === WATCHER ? this.#watcherProps() : {}]);
      } else if (msg.interface === PROPS && msg.member === 'Get') {
        const value = this.#watcherProps()[msg.body[1]];
        if (!value) return false;
        reply('v', [value]);
      } else if (msg.interface === WATCHER && msg.member === 'RegisterStatusNotifierItem') {
        // the argument is either a bus name (object at the usual path) or an object path on the caller
        const arg = msg.body[0];
        const item = arg.startsWith('/')
          ? { service: msg.sender, path: arg }
          : { service: arg, path: '/StatusNotifierItem' };
        this.items.push(item);
        reply('', []);
        bus.send(Message.newSignal(WATCHER_PATH, WATCHER, 'StatusNotifierItemRegistered', 's', [`${item.service}${item.path}`]));
        this.emit('item', item);
      } else if (msg.interface === WATCHER && msg.member === 'RegisterStatusNotifierHost') {
        reply('', []);
      } else {
        return false;
      }
      return true;
    });
    await bus.requestName(WATCHER, 0);
    if (this.#hostRegistered) bus.send(Message.newSignal(WATCHER_PATH, WATCHER, 'StatusNotifierHostRegistered'));
  }

  /// A host registers with a watcher that had none.
  registerHost() {
    this.#hostRegistered = true;
    this.#bus.send(Message.newSignal(WATCHER_PATH, WATCHER, 'StatusNotifierHostRegistered'));
  }

  async call(destination, path, iface, member, signature = '', body = []) {
    const reply = await this.#bus.call(
      new Message({ destination, path, interface: iface, member, signature, body }),
    );
    return reply.body;
  }

  /// The tray item of a registered application, read through its bus interfaces.
  tray(item) {
    return new TrayItem(this, item);
  }

  close() {
    this.#bus.disconnect();
  }
}

function plain(value) {
  if (value instanceof Variant) return plain(value.value);
  if (Array.isArray(value)) return value.map(plain);
  if (Buffer.isBuffer(value)) return value;
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

export class TrayItem {
  #panel;
  constructor(panel, { service, path }) {
    this.#panel = panel;
    this.service = service;
    this.path = path;
  }

  async properties() {
    const [all] = await this.#panel.call(this.service, this.path, PROPS, 'GetAll', 's', [ITEM]);
    return plain(all);
  }

  /// The tooltip's title, the text a panel shows on hover.
  async tooltip() {
    const { ToolTip } = await this.properties();
    return ToolTip[2];
  }

  async #menuPath() {
    return (await this.properties()).Menu;
  }

  /// The menu's top-level entries as a panel renders them: separators as { separator: true },
  /// other items as { id, label, text, enabled }, with the label as sent and the text a panel
  /// shows for it.
  async menu() {
    const path = await this.#menuPath();
    await this.#panel.call(this.service, path, MENU, 'AboutToShow', 'i', [0]).catch(() => {});
    const [, layout] = await this.#panel.call(this.service, path, MENU, 'GetLayout', 'iias', [0, -1, []]);
    const [, , children] = layout;
    const out = [];
    for (const child of children) {
      const [id, props] = plain(child);
      if (props.visible === false) continue;
      if (props.type === 'separator') out.push({ separator: true });
      else out.push({ id, label: props.label ?? '', text: shownText(props.label ?? ''), enabled: props.enabled !== false });
    }
    return out;
  }

  /// Chooses the visible menu item that shows this text exactly as a panel click does.
  async choose(text) {
    const path = await this.#menuPath();
    const entry = (await this.menu()).find((e) => e.text === text);
    if (!entry) throw new Error(`no menu item showing ${JSON.stringify(text)}`);
    const now = Math.floor(Date.now() / 1000) >>> 0;
    await this.#panel.call(this.service, path, MENU, 'Event', 'isvu', [entry.id, 'clicked', new Variant('i', 0), now]);
  }

  /// A primary (left) click on the icon.
  async activate(x = 10, y = 10) {
    await this.#panel.call(this.service, this.path, ITEM, 'Activate', 'ii', [x, y]);
  }
}

/// The text a panel shows for a DBusMenu label: a single "_" marks the access key and is not
/// shown, "__" shows one "_".
export function shownText(label) {
  return label.replace(/__|_/g, (mark) => (mark === '__' ? '_' : ''));
}

/// Menu entries reduced to what a person reads: shown texts with enabled flags, and separators.
export function readable(entries) {
  return entries.map((e) => (e.separator ? '---' : `${e.enabled ? '' : '(disabled) '}${e.text}`));
}
