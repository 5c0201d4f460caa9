// Injected at document creation into every page of the window. On the app's own origin it defines
// window.halvernBridge.invoke(name, args), a promise of the command's JSON value; calls made before
// the web channel is connected wait in a queue. The native side checks the origin again per call.
(function () {
  'use strict';
  if (location.protocol !== 'halvern:' || location.host !== 'app') return;

  var QWebChannel = (function () {
    /* qwebchannel.js */
    return QWebChannel;
  })();

  // Ids carry a per-document prefix so a late answer meant for an earlier load of the page can
  // never settle a call of this one.
  var session = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var next = 0;
  var waiting = new Map();
  var queued = [];
  var endpoint = null;

  function send(call) {
    endpoint.invoke(call.id, call.name, call.args);
  }

  function settle(id, ok, json) {
    var call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    var value;
    try {
      value = JSON.parse(json);
    } catch (e) {
      value = json;
    }
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  function connect() {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport) return false;
    new QWebChannel(transport, function (channel) {
      endpoint = channel.objects.bridge;
      endpoint.reply.connect(settle);
      queued.splice(0).forEach(send);
    });
    return true;
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      if (text === undefined) text = '{}';
      var call = { id: session + ':' + ++next, name: String(name), args: text };
      waiting.set(call.id, { resolve: resolve, reject: reject });
      if (endpoint) send(call);
      else queued.push(call);
    });
  }

  Object.defineProperty(window, 'halvernBridge', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: true,
  });

  if (!connect()) {
    var retry = setInterval(function () {
      if (connect()) clearInterval(retry);
    }, 20);
  }
})();
