// Injected at document creation into the page's own (main) world. On the app's own origin it
// defines window.halvernBridge.invoke(name, args), a promise of the command's JSON value. Calls
// travel as DOM events to the isolated world that holds the web channel; the native side checks
// the origin again per call.
(function () {
  'use strict';
  // The app's origin, written in by the window program from the one definition it serves the
  // page under.
  var APP = /* app origin */ null;
  if (location.protocol !== APP.protocol || location.host !== APP.host || location.port !== '') return;

  var CALL = 'halvern-bridge-call';
  var REPLY = 'halvern-bridge-reply';
  // Ids carry a per-document prefix so a late answer meant for an earlier load of the page can
  // never settle a call of this one.
  var session = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var next = 0;
  var waiting = new Map();

  document.addEventListener(REPLY, function (event) {
    var reply;
    try {
      reply = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (!Array.isArray(reply) || reply.length !== 3) return;
    var call = waiting.get(reply[0]);
    if (!call) return;
    waiting.delete(reply[0]);
    var value;
    try {
      value = JSON.parse(reply[2]);
    } catch (e) {
      value = reply[2];
    }
    if (reply[1] === true) call.resolve(value);
    else call.reject(value);
  });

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
      var id = session + ':' + ++next;
      waiting.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent(CALL, { detail: JSON.stringify([id, String(name), text]) }));
    });
  }

  Object.defineProperty(window, 'halvernBridge', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: true,
  });
})();
