import WebSocket from 'ws';

/// The embedded page as seen through the web engine's remote-debugging port.
export class Page {
  #port;
  #socket = null;
  #nextId = 1;
  #pending = new Map();

  constructor(port) {
    this.#port = port;
  }

  async #targets() {
    const res = await fetch(`http://127.0.0.1:${this.#port}/json/list`);
    return res.json();
  }

  async #connect() {
    if (this.#socket && this.#socket.readyState === WebSocket.OPEN) return this.#socket;
    const target = (await this.#targets()).find((t) => t.type === 'page' && t.webSocketDebuggerUrl);
    if (!target) throw new Error('no page target yet');
    const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    socket.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      const waiter = this.#pending.get(msg.id);
      if (!waiter) return;
      this.#pending.delete(msg.id);
      if (msg.error) waiter.reject(new Error(`${msg.error.message}: ${msg.error.data ?? ''}`));
      else waiter.resolve(msg.result);
    });
    socket.on('close', () => {
      for (const waiter of this.#pending.values()) waiter.reject(new Error('debugging connection closed'));
      this.#pending.clear();
      if (this.#socket === socket) this.#socket = null;
    });
    this.#socket = socket;
    return socket;
  }

  async send(method, params = {}) {
    const socket = await this.#connect();
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, params }));
    });
  }

  /// Evaluates an expression in the page (awaiting a promise) and returns its value.
  /// A thrown or rejected value comes back as { thrown: value }.
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (result.exceptionDetails) {
      const ex = result.exceptionDetails.exception;
      return { thrown: ex && 'value' in ex ? ex.value : ex?.description ?? result.exceptionDetails.text };
    }
    return result.result.value;
  }

  close() {
    this.#socket?.close();
    this.#socket = null;
  }
}
