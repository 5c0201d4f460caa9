import http from 'node:http';

/// Speaks the web channel's protocol directly over `transport` and calls the bridge's invoke with
/// `name` and `args`; resolves to { ok, value } once the bridge answers that call. Written out as
/// source so that it also runs inside the app's own page, in any script world.
export const RAW_CALL_SOURCE = `function rawCall(transport, id, name, args) {
  const send = (msg) => transport.send(JSON.stringify(msg));
  let invoke, reply;
  return new Promise((resolve) => {
    transport.onmessage = (event) => {
      const msg = typeof event.data === 'string' ? JSON.parse(event.data) : event.data;
      if (msg.type === 10 && msg.id === 'init:' + id) {
        const bridge = msg.data.bridge;
        invoke = bridge.methods.find((m) => m[0] === 'invoke')[1];
        reply = bridge.signals.find((s) => s[0] === 'reply')[1];
        send({ type: 7, object: 'bridge', signal: reply });
        send({ type: 6, object: 'bridge', method: invoke, args: [id, name, JSON.stringify(args)], id: 'call:' + id });
      } else if (msg.type === 1 && msg.object === 'bridge' && msg.signal === reply && msg.args[0] === id) {
        resolve({ ok: msg.args[1], value: JSON.parse(msg.args[2]) });
      }
    };
    send({ type: 3, id: 'init:' + id });
  });
}`;

/// Links on the foreign page to addresses the system would hand to a program of its own: [id, href].
export const OTHER_SCHEME_LINKS = [
  ['smb', 'smb://host/share'],
  ['smb-redirect', `/redirect?to=${encodeURIComponent('smb://host/share')}`],
  ['mailto', 'mailto:someone@example.test'],
  ['mailto-redirect', `/redirect?to=${encodeURIComponent('mailto:someone@example.test')}`],
];

// A page of another origin, as the account view or anything it links to could be, that tries
// every way it has to get the app's commands run. What it tries depends on its path:
//   /raw        sends raw web-channel calls through whatever transport its world holds;
//   /raw-back   does the same and, in the same task, sends the window to the app page (?to=);
//   /nav        sends the window to the address in ?to=.
// It records what it saw in window.foreignVerdict. Every path also shows links to addresses of
// other schemes, straight and through its /redirect (a 302 to ?to=), and records each trusted
// click on a link in window.trustedClicks.
const PAGE = `<!doctype html>
<title>Account view</title>
<script>
${RAW_CALL_SOURCE}
const here = new URL(location.href);
const transport = window.qt && qt.webChannelTransport;
window.foreignVerdict = { bridge: typeof window.halvernBridge, transport: !!transport, answers: [] };
function tryRaw() {
  if (!transport) return;
  const calls = [
    ['open_url', { url: here.origin + '/opened-by-a-foreign-page' }],
    ['install_daemon', {}],
    ['restart_daemon', {}],
    ['upgrade_daemon', {}],
  ];
  calls.forEach(([name, args], i) =>
    rawCall(transport, 'foreign:' + i, name, args).then((a) => window.foreignVerdict.answers.push(a)));
}
if (here.pathname === '/raw' || here.pathname === '/raw-back') tryRaw();
if (here.pathname === '/raw-back' || here.pathname === '/nav') location.href = here.searchParams.get('to');
window.foreignVerdict.done = true;
window.trustedClicks = [];
document.addEventListener('click', (e) => {
  const link = e.target.closest('a');
  if (e.isTrusted && link) window.trustedClicks.push(link.id);
});
</script>
<p>not the app</p>
<p style="font-size: 24px; line-height: 2">
${OTHER_SCHEME_LINKS.map(([id, href]) => `<a id="${id}" href="${href}">${id}</a><br>`).join('\n')}
</p>
`;

/// Serves the foreign page on a loopback port of its own; resolves to { url, close, served },
/// where url(path, to) is the page's address for one of its ways in, and served() lists the paths
/// asked for so far. /redirect answers 302 to its ?to= address.
export async function serveForeignPage() {
  const served = [];
  const server = http.createServer((req, res) => {
    const asked = new URL(req.url, 'http://foreign');
    served.push(asked.pathname);
    if (asked.pathname === '/redirect') {
      res.writeHead(302, { location: asked.searchParams.get('to'), connection: 'close' });
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end(PAGE);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    served: () => [...served],
    url: (path = '/raw', to) => `${origin}${path}${to ? `?to=${encodeURIComponent(to)}` : ''}`,
    close: () =>
      new Promise((done) => {
        server.close(done);
        server.closeAllConnections();
      }),
  };
}
