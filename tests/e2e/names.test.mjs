// Names from a hostile daemon, read back as a panel reads them through DBusMenu: each is one line
// of bounded length that cannot reorder the menu's own text after it, and a NUL cuts nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startStandin } from '../standin/daemon.mjs';
import { startApp } from './lib/app.mjs';
import { readable } from './lib/dbus.mjs';
import { untilEqual } from '../lib/wait.mjs';

const FSI = '\u2068';
const PDI = '\u2069';
const RLO = '\u202E';
const PDF = '\u202C';

// [a harness's name, its line in the menu]
const HARNESSES = [
  ['line\nfeed', 'line feed'],
  ['cr\r\nlf', 'cr lf'],
  ['vertical\vtab', 'vertical tab'],
  ['next\u0085line', 'next line'],
  ['line\u2028separator', 'line separator'],
  [`evil${RLO}name`, `${FSI}evil${RLO}name${PDF}${PDI} (running)`, { process: { state: 'running', pid: 4242 } }],
  ['nul\u0000cut', 'nul cut · 2 unread', { unread: 2 }],
  ['x'.repeat(10_000), `${'x'.repeat(63)}…`],
  ['y'.repeat(64), 'y'.repeat(64)],
  ['clean-name é 😀', 'clean-name é 😀'],
];

const MACHINE = `box\r\n${RLO}evil`;
const SUMMARY = `${FSI}box ${RLO}evil${PDF}${PDI} · linked · relay.example.test`;

const MODEL = {
  state: {
    enrolled: true,
    machine: { name: MACHINE, relay_url: 'https://relay.example.test' },
    link: { connected: true, refused: [] },
    version: '0.4.3',
  },
  harnesses: HARNESSES.map(([name, , extra]) => ({ name, unread: 0, process: null, ...extra })),
  connect: { auto: false, harnesses: [] },
};

const MENU = [
  `(disabled) ${SUMMARY}`,
  '(disabled) app v0.2.0 · daemon v0.4.3',
  '---',
  ...HARNESSES.map(([, line]) => `(disabled) ${line}`),
  '(disabled) No harness installed · automatic connect off',
  '---',
  'Open Halvern',
  'Open the account view in your browser',
  '---',
  'Quit',
];

test('hostile names reach the panel as one bounded, isolated line each', async (t) => {
  let standin;
  const app = await startApp({
    async prepare(home) {
      standin = await startStandin({ home, scenario: 'enrolled' });
      standin.setModel(MODEL);
    },
  });
  t.after(async () => {
    await app.close();
    await standin?.close();
  });

  const entries = await untilEqual(async () => readable(await app.tray.menu()), MENU);
  for (const line of entries) assert.doesNotMatch(line, /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/u, line);
  assert.equal(await app.tray.tooltip(), SUMMARY);
});
