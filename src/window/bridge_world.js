// Injected at document creation into the window's isolated world, the only world that holds the
// web-channel transport. On the app's own origin it connects the channel and carries calls from
// the page's main world (DOM events) to the native bridge and answers back. In a document of any
// other origin it does nothing, so such a document never reaches the bridge at all.
(function () {
  'use strict';
  // The app's origin, written in by the window program from the one definition it serves the
  // page under.
  var APP = /* app origin */ null;
  if (location.protocol !== APP.protocol || location.host !== APP.host || location.port !== '') return;

  var QWebChannel = (function () {
    /* qwebchannel.js */
    return QWebChannel;
  })();

  var CALL = 'halvern-bridge-call';
  var REPLY = 'halvern-bridge-reply';
  var endpoint = null;
  var queued = [];

  function send(call) {
    endpoint.invoke(call[0], call[1], call[2]);
  }

  function answer(id, ok, json) {
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify([id, ok, json]) }));
  }

  // Only plain text crosses between the worlds; anything else is not a call.
  document.addEventListener(CALL, function (event) {
    var call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (!Array.isArray(call) || call.length !== 3) return;
    if (!call.every(function (part) { return typeof part === 'string'; })) return;
    if (endpoint) send(call);
    else queued.push(call);
  });

  function connect() {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport) return false;
    new QWebChannel(transport, function (channel) {
      endpoint = channel.objects.bridge;
      endpoint.reply.connect(answer);
      queued.splice(0).forEach(send);
    });
    return true;
  }

  if (!connect()) {
    var retry = setInterval(function () {
      if (connect()) clearInterval(retry);
    }, 20);
  }
})();
