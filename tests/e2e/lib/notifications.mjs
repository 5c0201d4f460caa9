import dbus from 'dbus-next';

const { Message } = dbus;

const NAME = 'org.freedesktop.Notifications';
const PATH = '/org/freedesktop/Notifications';

function plain(value) {
  if (value instanceof dbus.Variant) return plain(value.value);
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  return value;
}

/// A desktop's notification server in miniature on the test's bus: it owns
/// org.freedesktop.Notifications, answers as a server does (a replaces_id it handed out keeps its
/// id, any other call gets a new one) and records every Notify in `notes`, each with its
/// signature and the id it was given.
export async function startNotifications(address, { capabilities = ['body'] } = {}) {
  const bus = dbus.sessionBus({ busAddress: address });
  const notes = [];
  const given = new Set();
  let next = 41;
  bus.addMethodHandler((msg) => {
    if (msg.path !== PATH || msg.interface !== NAME) return false;
    const reply = (signature, body) => bus.send(Message.newMethodReturn(msg, signature, body));
    switch (msg.member) {
      case 'Notify': {
        const [appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout] = plain(msg.body);
        const id = given.has(replacesId) ? replacesId : next++;
        given.add(id);
        notes.push({ signature: msg.signature, appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout, id });
        reply('u', [id]);
        return true;
      }
      case 'GetCapabilities':
        reply('as', [capabilities]);
        return true;
      case 'GetServerInformation':
        reply('ssss', ['stand-in', 'halvern-tests', '1.0', '1.2']);
        return true;
      case 'CloseNotification':
        reply('', []);
        return true;
      default:
        return false;
    }
  });
  await bus.requestName(NAME, 0);
  return { notes, close: () => bus.disconnect() };
}
