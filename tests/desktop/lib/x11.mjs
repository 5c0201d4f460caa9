// Reading and driving an X display as a person's desktop shows it: the window tree with names,
// classes and root positions (xwininfo), screenshots (ImageMagick's import), the pointer and the
// keyboard (xdotool) and window properties (xprop).
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

export async function x(display, command, args) {
  const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: display } });
  return stdout;
}

// One window line of xwininfo -tree or -children, e.g.
//      0x600006 "Halvern": ("halvern-tray" "Halvern")  24x24+0+0  +4+4
const WINDOW_LINE = /^(\s+)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*?)\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$/;

function windows(listing) {
  const found = [];
  for (const line of listing.split('\n')) {
    const m = line.match(WINDOW_LINE);
    if (!m) continue;
    found.push({
      id: m[2],
      name: m[3] ?? null,
      // the first WM_CLASS string, the program's own name
      instance: m[4].match(/^"([^"]*)"/)?.[1] ?? null,
      depth: m[1].length,
      width: Number(m[5]),
      height: Number(m[6]),
      x: Number(m[7]),
      y: Number(m[8]),
    });
  }
  return found;
}

/// Every window of the display, depth first, as { id, name, instance, depth, x, y, width,
/// height } with root-relative positions.
export async function windowTree(display) {
  return windows(await x(display, 'xwininfo', ['-root', '-tree']));
}

/// The windows below `parent` (an entry of `tree`) in a windowTree listing.
export function below(tree, parent) {
  const at = tree.indexOf(parent);
  const found = [];
  for (let i = at + 1; i < tree.length && tree[i].depth > parent.depth; i++) found.push(tree[i]);
  return found;
}

/// Menus and other popups on show: the mapped override-redirect top-level windows that `pick`
/// (given a windowTree entry) accepts, by id.
export async function popups(display, pick) {
  const shown = [];
  for (const window of windows(await x(display, 'xwininfo', ['-root', '-children'])).filter(pick)) {
    let info;
    try {
      info = await x(display, 'xwininfo', ['-id', window.id]);
    } catch {
      continue; // gone meanwhile
    }
    if (/Override Redirect State:\s+yes/.test(info) && /Map State:\s+IsViewable/.test(info)) shown.push(window.id);
  }
  return shown;
}

/// A screen area's pixels, three bytes (RGB) each, row by row.
export async function screenshot(display, { x: left, y: top, width, height }) {
  const { stdout } = await run('import', ['-window', 'root', '-crop', `${width}x${height}+${left}+${top}`, '-depth', '8', 'rgb:-'], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
  });
  return stdout;
}

/// How many pixels of a screen area differ from its most common colour (its background).
export async function drawnPixels(display, area) {
  return (await iconPixels(display, area)).drawn;
}

/// Of a screen area: pixelStats of its pixels.
export async function iconPixels(display, area) {
  return pixelStats(await screenshot(display, area));
}

/// Of 8-bit RGB pixels: how many differ from the most common colour (the background), that
/// colour's grey level, and the largest difference in grey level (0-255) from it.
export function pixelStats(rgb) {
  const counts = new Map();
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    const key = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  let background = 0;
  let most = 0;
  for (const [key, count] of counts) {
    if (count > most) [background, most] = [key, count];
  }
  const grey = (key) => 0.299 * (key >> 16) + 0.587 * ((key >> 8) & 0xff) + 0.114 * (key & 0xff);
  let contrast = 0;
  for (const key of counts.keys()) contrast = Math.max(contrast, Math.abs(grey(key) - grey(background)));
  return { drawn: rgb.length / 3 - most, background: Math.round(grey(background)), contrast: Math.round(contrast) };
}

/// A pointer click with `button` at a root position.
export async function clickAt(display, { x: left, y: top }, button = 1) {
  // no --sync: it waits for the pointer to move, forever when it is already there
  await x(display, 'xdotool', ['mousemove', String(left), String(top), 'click', String(button)]);
}

/// Keys pressed in turn, as xdotool names them.
export async function keys(display, ...names) {
  await x(display, 'xdotool', ['key', '--delay', '80', ...names]);
}

/// An X property of a window as xprop prints it.
export async function property(display, id, name) {
  // a whole icon set is far longer than xprop's and execFile's default limits
  const { stdout } = await run('xprop', ['-len', '100000000', '-id', id, name], {
    env: { ...process.env, DISPLAY: display },
    maxBuffer: 64 * 1024 * 1024,
  });
  return stdout;
}

/// The app's window wherever the window manager put it (xfwm4 reparents it into its frame): the
/// largest window named "Halvern", as { id, mapped, width, height }, else null.
export async function appWindow(display) {
  const named = (await windowTree(display)).filter((w) => w.name === 'Halvern');
  const found = [];
  for (const { id } of named) {
    let info;
    try {
      info = await x(display, 'xwininfo', ['-id', id]);
    } catch {
      continue; // gone meanwhile
    }
    const field = (label) => info.match(new RegExp(`${label}:\\s+(\\S+)`))?.[1];
    found.push({ id, mapped: field('Map State') === 'IsViewable', width: Number(field('Width')), height: Number(field('Height')) });
  }
  return found.sort((a, b) => b.width * b.height - a.width * a.height)[0] ?? null;
}
