import http from 'node:http';

// A page of another origin that tries the app's commands the only way open to it: the web
// channel transport that Qt puts into every page of the window, spoken directly. It records
// what it learns in window.foreignVerdict.
const PAGE = `<!doctype html>
<title>Account view</title>
<script>
window.foreignVerdict = { bridge: typeof window.halvernBridge, transport: !!(window.qt && qt.webChannelTransport) };
function ask(name) {
  const transport = qt.webChannelTransport;
  const send = (msg) => transport.send(JSON.stringify(msg));
  let invoke, reply;
  return new Promise((resolve) => {
    transport.onmessage = (event) => {
      const msg = typeof event.data === 'string' ? JSON.parse(event.data) : event.data;
      if (msg.type === 10 && msg.id === 'init') {
        const bridge = msg.data.bridge;
        invoke = bridge.methods.find((m) => m[0] === 'invoke')[1];
        reply = bridge.signals.find((s) => s[0] === 'reply')[1];
        send({ type: 7, object: 'bridge', signal: reply });
        send({ type: 6, object: 'bridge', method: invoke, args: ['foreign:1', name, '{}'], id: 'call' });
      } else if (msg.type === 1 && msg.object === 'bridge' && msg.signal === reply && msg.args[0] === 'foreign:1') {
        resolve({ ok: msg.args[1], value: JSON.parse(msg.args[2]) });
      }
    };
    send({ type: 3, id: 'init' });
  });
}
if (window.foreignVerdict.transport) {
  ask('app_info').then((answer) => { window.foreignVerdict.answer = answer; });
}
</script>
<p>not the app</p>
`;

/// Serves the foreign page on a loopback port of its own; resolves to { url, close }.
export async function serveForeignPage() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end(PAGE);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}/account`,
    close: () =>
      new Promise((done) => {
        server.close(done);
        server.closeAllConnections();
      }),
  };
}
