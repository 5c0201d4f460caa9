import WebSocket from 'ws';

/// The embedded page as seen through the web engine's remote-debugging port.
export class Page {
  #port;
  #socket = null;
  #nextId = 1;
  #pending = new Map();
  #contexts = new Map();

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
      if (msg.method === 'Runtime.executionContextCreated') this.#contexts.set(msg.params.context.id, msg.params.context);
      if (msg.method === 'Runtime.executionContextDestroyed') this.#contexts.delete(msg.params.executionContextId);
      if (msg.method === 'Runtime.executionContextsCleared') this.#contexts.clear();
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
      this.#contexts.clear();
    });
    this.#socket = socket;
    return socket;
  }

  /// Sends one command and resolves with its result. options.timeout (ms): a command left
  /// unanswered that long (as one sent to a renderer that died) rejects, and the connection is
  /// dropped so that the next command finds the page target afresh.
  async send(method, params = {}, { timeout } = {}) {
    const socket = await this.#connect();
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      const timer =
        timeout &&
        setTimeout(() => {
          this.#pending.delete(id);
          reject(new Error(`no answer to ${method} within ${timeout} ms`));
          socket.close();
        }, timeout);
      const settle = (done) => (value) => {
        clearTimeout(timer);
        done(value);
      };
      this.#pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      socket.send(JSON.stringify({ id, method, params }));
    });
  }

  /// Evaluates an expression in the page (awaiting a promise) and returns its value.
  /// A thrown or rejected value comes back as { thrown: value }. options as for send().
  async evaluate(expression, options = {}) {
    const result = await this.send(
      'Runtime.evaluate',
      {
        expression,
        awaitPromise: true,
        returnByValue: true,
      },
      options,
    );
    if (result.exceptionDetails) {
      const ex = result.exceptionDetails.exception;
      return { thrown: ex && 'value' in ex ? ex.value : ex?.description ?? result.exceptionDetails.text };
    }
    return result.result.value;
  }

  /// Like evaluate, but in the script world of the app's own page that is not the page's own
  /// (where the app keeps its web channel); null while there is no such world.
  async evaluateInIsolatedWorld(expression) {
    await this.send('Runtime.enable');
    const contexts = [...this.#contexts.values()];
    const app = contexts.find((c) => c.auxData?.isDefault && c.origin === 'halvern://app');
    const context = app && contexts.find((c) => c.auxData?.type === 'isolated' && c.auxData.frameId === app.auxData.frameId);
    if (!context) return null;
    const result = await this.send('Runtime.evaluate', {
      expression,
      contextId: context.id,
      awaitPromise: true,
      returnByValue: true,
    });
    if (result.exceptionDetails) return { thrown: result.exceptionDetails.exception?.description ?? result.exceptionDetails.text };
    return result.result.value;
  }

  /// Drops the debugging connection; resolves once it has closed (a page under a debugger is
  /// never discarded, so a test of the hidden page waits for this).
  close() {
    const socket = this.#socket;
    this.#socket = null;
    if (!socket || socket.readyState === WebSocket.CLOSED) return Promise.resolve();
    return new Promise((resolve) => {
      socket.once('close', resolve);
      socket.close();
    });
  }
}
