// The page's compatibility check (npm run lint:compat): the machine page's inline script and the
// scripts the window injects may use only what the window's engine has. That engine is the
// Chromium inside QtWebEngine (tools/engine_version.mjs), older than the one the page tests run
// in, so a test passing says nothing about it. No style rules here.

import { createRequire } from 'node:module';
import compat from 'eslint-plugin-compat';
import html from 'eslint-plugin-html';
import { engineChromium } from './tools/engine_version.mjs';

const bcd = createRequire(import.meta.url)('@mdn/browser-compat-data');
const chrome = engineChromium().major;

// Whether a feature's compatibility entry says Chrome has it by this version, under its own name
// and without a flag.
function inChrome(feature) {
  const support = [].concat(feature.__compat?.support?.chrome ?? [])
    .find((s) => !s.flags && !s.prefix && !s.alternative_name);
  if (!support) return false;
  const added = support.version_added;
  if (typeof added !== 'string') return added !== false;
  const version = parseFloat(added.replace(/^≤/, ''));
  return !Number.isNaN(version) && version <= chrome;
}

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
  const note = `is not in Chrome ${chrome}, the app window's engine`;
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
      // Chromium 102 parses ES2022; later syntax fails to parse here.
      ecmaVersion: 2022,
      sourceType: 'script',
    },
    settings: { browsers: [`chrome ${chrome}`], lintAllEsApis: true },
    rules: {
      'compat/compat': 'error',
      'no-restricted-globals': ['error', ...globals],
      'no-restricted-properties': ['error', ...properties],
    },
  },
];
