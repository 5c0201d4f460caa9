// The page's compatibility check (npm run lint:compat): the machine page's inline script and the
// scripts the window injects may use only what every engine of the window has. Those are the
// Chromiums inside the QtWebEngines the app is built with (tools/engine_version.mjs), older than
// the one the page tests run in, so a test passing says nothing about them. No style rules here.

import { createRequire } from 'node:module';
import compat from 'eslint-plugin-compat';
import html from 'eslint-plugin-html';
import { engineChromiums } from './tools/engine_version.mjs';

const bcd = createRequire(import.meta.url)('@mdn/browser-compat-data');
const chromes = engineChromiums().map((e) => e.major);

// A version in the compatibility data ("102", "≤79"), or null for true, false and "preview".
const versionOf = (v) => (typeof v === 'string' ? parseFloat(v.replace(/^≤/, '')) : null);

// Whether a feature's compatibility entry says Chrome `chrome` has it, under its own name and
// without a flag: added by then and not yet removed.
function inChromeVersion(feature, chrome) {
  const support = [].concat(feature.__compat?.support?.chrome ?? [])
    .find((s) => !s.flags && !s.prefix && !s.alternative_name);
  if (!support) return false;
  const added = support.version_added;
  if (typeof added !== 'string') {
    if (added === false) return false;
  } else {
    const version = versionOf(added);
    if (Number.isNaN(version) || version > chrome) return false;
  }
  const removed = versionOf(support.version_removed);
  return removed === null || Number.isNaN(removed) || removed > chrome;
}

const inChrome = (feature) => chromes.every((chrome) => inChromeVersion(feature, chrome));

// eslint-plugin-compat takes its data through ast-metadata-inferer, which leaves out static members
// (AbortSignal.timeout, URL.canParse, Promise.withResolvers) and much else (CloseWatcher,
// navigator.gpu, document.startViewTransition). From the same compatibility data, what the engine
// lacks is restricted here too: interfaces and global functions, static members, and the members
// of the objects the page reaches by name (navigator, document, window and the like). Members of
// other objects cannot be told apart without types.
const SINGLETONS = {
  window: 'Window',
  self: 'Window',
  globalThis: 'Window',
  navigator: 'Navigator',
  document: 'Document',
  location: 'Location',
  history: 'History',
  screen: 'Screen',
  performance: 'Performance',
  localStorage: 'Storage',
  sessionStorage: 'Storage',
};

// Members proper: BCD also lists events (_event), statics (_static) and the like under a type.
const member = (key) => /^[A-Za-z$][\w$]*$/.test(key) && key !== '__compat';

function restricted() {
  const globals = new Set();
  const properties = [];
  const note = `is not in every engine of the app window (Chrome ${chromes.join(', ')})`;
  const property = (object, name) => properties.push({ object, property: name, message: `${object}.${name} ${note}` });
  for (const [name, feature] of Object.entries(bcd.api)) {
    if (!inChrome(feature)) globals.add(name);
    for (const [key, sub] of Object.entries(feature)) {
      if (key.endsWith('_static') && !inChrome(sub)) property(name, key.slice(0, -'_static'.length));
      // Global objects such as console and scheduler.
      if (/^[a-z]/.test(name) && member(key) && !inChrome(sub)) property(name, key);
    }
  }
  for (const [object, type] of Object.entries(SINGLETONS)) {
    for (const [key, sub] of Object.entries(bcd.api[type])) {
      if (!member(key) || inChrome(sub)) continue;
      property(object, key);
      if (type === 'Window') globals.add(key);
    }
  }
  for (const [object, members] of Object.entries(bcd.javascript.builtins)) {
    for (const [key, feature] of Object.entries(members)) {
      // A builtin's static members are told from its prototype's by their place in the compat data.
      const anchor = `#sec-${object}.${key}`.toLowerCase();
      const sources = [].concat(feature.__compat?.spec_url ?? []).map((u) => u.toLowerCase());
      if (member(key) && sources.some((u) => u.endsWith(anchor)) && !inChrome(feature)) property(object, key);
    }
  }
  return {
    globals: [...globals].map((name) => ({ name, message: `${name} ${note}` })),
    properties,
  };
}

const { globals, properties } = restricted();

export default [
  { files: ['**/*.html'], plugins: { html } },
  {
    ...compat.configs['flat/recommended'],
    files: ['ui/index.html', 'src/**/bridge_*.js'],
    languageOptions: {
      // Chromium 102, the oldest engine, parses ES2022; later syntax fails to parse here.
      ecmaVersion: 2022,
      sourceType: 'script',
    },
    settings: { browsers: chromes.map((chrome) => `chrome ${chrome}`), lintAllEsApis: true },
    rules: {
      'compat/compat': 'error',
      'no-restricted-globals': ['error', ...globals],
      'no-restricted-properties': ['error', ...properties],
    },
  },
];
