import dbus from 'dbus-next';

const { Message, Variant } = dbus;

const NAME = 'org.freedesktop.portal.Desktop';
const PATH = '/org/freedesktop/portal/desktop';
const SETTINGS = 'org.freedesktop.portal.Settings';
const APPEARANCE = 'org.freedesktop.appearance';
const COLOR_SCHEME = 'color-scheme';

/// The freedesktop appearance setting's values.
export const PREFER = { none: 0, dark: 1, light: 2 };

/// The desktop portal's Settings interface in miniature on the test's bus: it owns
/// org.freedesktop.portal.Desktop and answers the appearance setting `color-scheme` with
/// `scheme` (a number of PREFER). `readOne` false plays a portal from before version 2 of the
/// interface, which has only Read (its value wrapped in one more variant). `answerAfterMs` holds
/// each answer that long, as a portal starting up does. `set(scheme)` changes the value and sends
/// SettingChanged as a portal does; `calls` counts each method asked.
export async function startPortal(address, { scheme, readOne = true, answerAfterMs = 0 } = {}) {
  const bus = dbus.sessionBus({ busAddress: address });
  const calls = {};
  let value = scheme;
  bus.addMethodHandler((msg) => {
    if (msg.path !== PATH) return false;
    const reply = (signature, body) =>
      setTimeout(() => bus.send(Message.newMethodReturn(msg, signature, body)), answerAfterMs);
    if (msg.interface === 'org.freedesktop.DBus.Properties' && msg.member === 'Get' && msg.body[0] === SETTINGS) {
      reply('v', [new Variant('u', readOne ? 2 : 1)]);
      return true;
    }
    if (msg.interface !== SETTINGS) return false;
    calls[msg.member] = (calls[msg.member] ?? 0) + 1;
    const ours = msg.body[0] === APPEARANCE && msg.body[1] === COLOR_SCHEME;
    if (msg.member === 'ReadOne' && readOne) {
      if (!ours) return notFound(bus, msg);
      reply('v', [new Variant('u', value)]);
      return true;
    }
    if (msg.member === 'Read') {
      if (!ours) return notFound(bus, msg);
      reply('v', [new Variant('v', new Variant('u', value))]);
      return true;
    }
    return false;
  });
  await bus.requestName(NAME, 0);
  return {
    calls,
    set(scheme) {
      value = scheme;
      bus.send(Message.newSignal(PATH, SETTINGS, 'SettingChanged', 'ssv', [APPEARANCE, COLOR_SCHEME, new Variant('u', scheme)]));
    },
    close: () => bus.disconnect(),
  };
}

function notFound(bus, msg) {
  bus.send(Message.newError(msg, 'org.freedesktop.portal.Error.NotFound', 'Requested setting not found'));
  return true;
}
