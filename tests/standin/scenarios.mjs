// The stand-in daemon's scenarios: the model each one starts from, and how a harness of the model
// is written in a reply.

export const DEFAULT_VERSION = '0.4.3';
export const DEFAULT_RELAY = 'https://relay.halvern.dev';
/// Name a sign-in enrols under when the person gives none.
export const DEFAULT_MACHINE_NAME = 'devbox';
export const SCENARIOS = ['fresh', 'enrolled', 'demo', 'old'];

export function mcpEntry(name) {
  return JSON.stringify(
    { mcpServers: { halvern: { command: 'halvern', args: ['mcp', '--name', name] } } },
    null,
    2,
  ) + '\n';
}

export const KINDS = {
  quill: { display: 'Quill', file: '~/.quill/mcp.json' },
  tern: { display: 'Tern Code', file: '~/.config/tern/servers.json' },
  marlin: { display: 'Marlin', file: '~/.marlin/settings.json' },
  wren: { display: 'Wren Desktop', file: '~/.wren/agents.json' },
  kestrel: { display: 'Kestrel', file: '~/.kestrel/mcp.json' },
  ostro: { display: 'Ostro IDE', file: '~/.config/ostro/mcp.json' },
  finch: { display: 'Finch', file: '~/.finch/tools.json' },
};

function row(kind, state, detected, extra = {}) {
  return { kind, display: KINDS[kind].display, state, detected, ...extra };
}

/// The initial model of a scenario: the three replies' contents plus dry-run plans per kind.
export function scenarioModel(scenario) {
  const linked = (name) => ({
    enrolled: true,
    machine: { name, relay_url: DEFAULT_RELAY },
    link: { connected: true, refused: [] },
    version: DEFAULT_VERSION,
  });
  switch (scenario) {
    case 'fresh':
      return {
        state: { enrolled: false, machine: null, link: null, version: DEFAULT_VERSION },
        harnesses: [],
        connect: {
          auto: true,
          harnesses: [row('kestrel', 'new', false), row('ostro', 'new', false), row('finch', 'new', false)],
        },
        plans: {},
      };
    case 'enrolled':
    case 'old': {
      const state = linked(DEFAULT_MACHINE_NAME);
      if (scenario === 'old') state.version = '0.4.2';
      return {
        state,
        harnesses: [
          { name: 'quill', unread: 0, process: { state: 'running', pid: 31337 }, last_seen_ago: 15 },
          {
            name: 'marlin/review',
            unread: 2,
            process: null,
            last_seen_ago: 50,
            status: 'indexing the repository',
            status_at_ago: 70,
          },
        ],
        connect: {
          auto: true,
          harnesses: [
            row('quill', 'connected', true, { name: `quill@${DEFAULT_MACHINE_NAME}`, wrote: [KINDS.quill.file] }),
            row('tern', 'new', true),
            row('kestrel', 'new', false),
          ],
        },
        plans: {},
      };
    }
    case 'demo': {
      const state = linked('studio-mac');
      state.link.refused = [['night shift', 'the name is taken on this relay']];
      const wrenEntry = '"halvern": { "command": "halvern", "args": ["mcp", "--name", "wren@studio-mac"] }';
      const wrenSkipped = [
        {
          path: '~/Library/Application Support/Wren/config.json',
          reason: 'the file holds comments and was not rewritten',
          entry: wrenEntry,
        },
      ];
      return {
        state,
        harnesses: [
          { name: 'quill', unread: 3, process: { state: 'running', pid: 48211 }, last_seen_ago: 12 },
          {
            name: 'marlin/review',
            unread: 1,
            process: null,
            last_seen_ago: 40,
            status: 'reviewing pull request 118',
            status_at_ago: 95,
          },
          { name: 'tern', unread: 0, process: { state: 'stopped' }, last_seen_ago: 9 * 60 },
          { name: 'wren', unread: 0, process: null, last_seen_ago: 3 * 3600 + 600 },
          { name: 'night shift', unread: 0, process: null },
        ],
        connect: {
          auto: true,
          harnesses: [
            row('quill', 'connected', true, {
              name: 'quill@studio-mac',
              wrote: [KINDS.quill.file],
              notes: ['restart Quill to load the new server'],
            }),
            row('tern', 'new', true),
            row('marlin', 'declined', true),
            row('wren', 'skipped', true, {
              name: 'wren@studio-mac',
              wrote: [KINDS.wren.file],
              skipped: wrenSkipped,
            }),
            row('kestrel', 'new', false),
            row('ostro', 'new', false),
            row('finch', 'new', false),
          ],
        },
        plans: {
          wren: { diff: [[KINDS.wren.file, mcpEntry('wren@studio-mac')]], skipped: wrenSkipped },
        },
      };
    }
    default:
      throw new Error(`unknown scenario ${scenario} (one of ${SCENARIOS.join(', ')})`);
  }
}

function isoAgo(seconds) {
  return new Date(Date.now() - seconds * 1000).toISOString();
}

/// A harness as the daemon writes it: `*_ago` seconds become ISO-8601 timestamps relative to now.
export function renderHarness(h) {
  const out = {};
  for (const [k, v] of Object.entries(h)) {
    if (k === 'last_seen_ago' || k === 'status_at_ago') {
      if (typeof v === 'number') out[k.slice(0, -4)] = isoAgo(v);
    } else {
      out[k] = v;
    }
  }
  return out;
}
