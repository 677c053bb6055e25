// The page's channel to the host. It runs in the host's own script world of the top frame
// only, the one world where the host's message handler exists: neither the page's scripts
// nor any frame inside the page, of whatever origin, can reach that handler. The top
// document's own window hands this world one end of a MessageChannel, once, in a message
// to itself; the texts that come through that port go to the host, and nothing else does.
(function () {
  'use strict';
  if (window.__pageChannel) return;  // installed twice into one document
  window.__pageChannel = true;
  var handler = window.webkit.messageHandlers.engine;
  var port = null;
  window.addEventListener('message', function (event) {
    if (port !== null || event.source !== window || event.data !== 'plim:page-channel' || event.ports.length !== 1)
      return;
    event.stopImmediatePropagation();
    port = event.ports[0];
    port.onmessage = function (message) {
      if (typeof message.data === 'string') handler.postMessage(message.data);
    };
  }, true);
})();
