// An Xfce desktop in miniature under Xvfb: the settings daemon (xfconfd) on the test's bus, the
// window manager (xfwm4) and one panel (xfce4-panel) holding only the notification area, whose
// plugin is also the StatusNotifierWatcher on that bus.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from '../../lib/wait.mjs';
import { busClient, startX11Session } from './session.mjs';
import { below, popups, windowTree, x } from './x11.mjs';

export const XFCONFD = '/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd';
export const WATCHER = 'org.kde.StatusNotifierWatcher';
const PANEL_SIZE = 32;

// One panel along the top edge with the notification area (the "systray" plugin, which shows
// both XEmbed and StatusNotifier icons) as its only plugin.
const PANEL_CHANNEL = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="${PANEL_SIZE}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
`;

/// Starts the desktop for `world` (see session.mjs scratch) and resolves once the panel's
/// notification area watches for items on the bus.
export async function startXfce(world) {
  const channels = join(world.home, '.config/xfce4/xfconf/xfce-perchannel-xml');
  mkdirSync(channels, { recursive: true });
  writeFileSync(join(channels, 'xfce4-panel.xml'), PANEL_CHANNEL);

  const { display, busAddress, start, logs } = await startX11Session(world);
  const client = await busClient(world, busAddress);
  await start('xfconfd', XFCONFD);
  await until(() => client.hasOwner('org.xfce.Xfconf'), { what: 'xfconfd on the bus' });
  await start('xfwm4', 'xfwm4', ['--compositor=off']);
  await until(async () => (await x(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'), {
    what: 'xfwm4 to manage the display',
  });
  const panel = await start('panel', 'xfce4-panel');
  await until(() => client.hasOwner(WATCHER), {
    what: `the panel's ${WATCHER}; panel log:\n${logs.panel()}`,
  });
  return { display, busAddress, bus: client, panel, logs };
}

/// The panel's notification area: the plugin's own window, found under the panel's window
/// ("xfce4-panel") as the plug of the plugin's wrapper process.
export async function notificationArea(display) {
  const tree = await windowTree(display);
  for (const panel of tree.filter((w) => w.name === 'xfce4-panel')) {
    const plug = below(tree, panel).find((w) => w.name === 'wrapper-2.0');
    if (plug) return plug;
  }
  return null;
}

/// The panel's menus and other popups on show: mapped override-redirect windows of the plugin's
/// wrapper process, by id.
export async function panelPopups(display) {
  return popups(display, (w) => w.name === 'wrapper-2.0');
}
