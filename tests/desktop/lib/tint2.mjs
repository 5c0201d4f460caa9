// tint2 as the panel, under xfwm4 on Xvfb, with a configuration of its own: one panel along the
// top edge holding only its system tray. tint2 speaks no D-Bus at all, so nothing on the test's
// bus watches for StatusNotifier items and Qt docks the app's icon in the XEmbed tray, the
// _NET_SYSTEM_TRAY_S0 selection tint2 owns.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { selectionOwner } from '../../e2e/lib/xembed.mjs';
import { until } from '../../lib/wait.mjs';
import { busClient, startX11Session } from './session.mjs';
import { below, property, windowTree, x } from './x11.mjs';

/// The icon size the tray asks for; not tint2's default (24), so seeing it announced shows this
/// configuration is the one in use.
export const ICON_SIZE = 22;
export const TRAY_SELECTION = '_NET_SYSTEM_TRAY_S0';

// Opaque everywhere: the screenshots count the icon's pixels against one flat background.
const TINT2RC = `rounded = 0
border_width = 0
background_color = #303030 100
border_color = #303030 100

panel_items = S
panel_size = 100% 30
panel_margin = 0 0
panel_padding = 0 0 0
panel_position = top center horizontal
panel_layer = top
panel_background_id = 1
disable_transparency = 1
autohide = 0
strut_policy = follow_size
wm_menu = 0
panel_dock = 0

systray_padding = 4 4 4
systray_background_id = 1
systray_sort = ascending
systray_icon_size = ${ICON_SIZE}
systray_monitor = 1
`;

/// Starts the desktop for `world` (see session.mjs scratch) and resolves once tint2 owns the
/// tray selection with this configuration's icon size.
export async function startTint2(world) {
  const config = join(world.home, '.config');
  mkdirSync(join(config, 'tint2'), { recursive: true });
  const rc = join(config, 'tint2/tint2rc');
  writeFileSync(rc, TINT2RC);

  const { display, busAddress, start, logs } = await startX11Session(world, { XDG_CONFIG_HOME: config });
  // tint2 waits up to 15 s for a window manager's _NET_NUMBER_OF_DESKTOPS before it shows a panel
  start('xfwm4', 'xfwm4', ['--compositor=off']);
  await until(async () => (await x(display, 'xprop', ['-root', '_NET_NUMBER_OF_DESKTOPS'])).includes('= '), {
    what: 'xfwm4 to manage the display',
  });
  start('tint2', 'tint2', ['-c', rc]);
  const tray = await until(
    async () => {
      const owner = await selectionOwner(display, TRAY_SELECTION);
      return owner && (await property(display, owner, '_NET_SYSTEM_TRAY_ICON_SIZE')).includes(`= ${ICON_SIZE}`) && owner;
    },
    { what: "tint2's tray" },
  ).catch((error) => {
    error.message += `\ntint2 log:\n${logs.tint2()}`;
    throw error;
  });
  return { display, busAddress, bus: await busClient(world, busAddress), tray, logs };
}

/// An icon docked in tint2's tray: a window of the program `instance` (its WM_CLASS name) under
/// tint2's panel window, else null.
export async function dockedIcon(display, instance) {
  const tree = await windowTree(display);
  for (const panel of tree.filter((w) => w.instance === 'tint2')) {
    const icon = below(tree, panel).find((w) => w.instance === instance);
    if (icon) return icon;
  }
  return null;
}
