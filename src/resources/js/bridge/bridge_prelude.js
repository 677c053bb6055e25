// The page side of the native bridge, protocol version 1. The host injects it at the
// start of every top-level document, before the page's own scripts, and calls it with
// the page object's name, the bridge instance, its generation and the event prefix:
//
//   (<this function>)("Plim", "<instance>", <generation>, "plim");
//
// Nothing the page sends leaves the document before the native side has announced
// "script:ready" for it; until then envelopes are staged in order.
(function (namespace, instance, generation, prefix) {
  'use strict';
  if (namespace in window) return;  // injected twice into one document

  var VERSION = 1;
  var pending = new Map();  // "<generation>:<id>" -> { resolve, reject }
  var sequence = 1;
  var disposed = false;
  var broken = null;  // the error every call gets once the native side stopped this document's bridge
  var nativeReady = false;
  var staged = [];
  var handlers = new Map();  // event name -> [{ handler, wrapper }]

  function disposalError() {
    return { code: 'renderer_disposed', message: 'renderer document was disposed' };
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    var waiting = Array.from(pending.values());
    pending.clear();
    staged = [];
    waiting.forEach(function (entry) { entry.reject(disposalError()); });
  }
  // Only a document that is really going away is disposed: a navigation the engine drops
  // (no content, a download) fires "beforeunload" and leaves this document on screen.
  window.addEventListener('pagehide', dispose, { once: true });

  // The native side stopped this document's bridge (the page sent more than it takes, or
  // broke the protocol): nothing more is answered, so no call is left waiting.
  function breakOff(error) {
    if (broken !== null) return;
    broken = error;
    var waiting = Array.from(pending.values());
    pending.clear();
    staged = [];
    waiting.forEach(function (entry) { entry.reject(broken); });
  }

  // The host's channel into this document: one end of a MessageChannel, whose other end the
  // host's own script world takes from this window's first message to itself. Only the top
  // document gets this prelude, so no frame inside it has a way to the host.
  var channel = null;
  if (typeof MessageChannel === 'function') {
    var pair = new MessageChannel();
    channel = pair.port1;
    window.postMessage('plim:page-channel', '*', [pair.port2]);
  }

  // The channel is the only way out: a global the page could define must not reroute it.
  // Without one the text is dropped.
  function send(text) {
    if (channel !== null) channel.postMessage(text);
  }

  function postText(text) {
    if (nativeReady) send(text);
    else staged.push(text);
  }

  function envelope(id, type, name, payload) {
    return {
      v: VERSION, instance: instance, generation: generation, id: id, type: type, name: name,
      payload: payload === undefined ? null : payload
    };
  }

  function invoke(name, payload) {
    if (disposed) return Promise.reject(disposalError());
    if (broken !== null) return Promise.reject(broken);
    return new Promise(function (resolve, reject) {
      var id = String(sequence++);
      // Encoded before it is recorded: a payload that cannot be encoded rejects this
      // promise and leaves nothing pending.
      var text = JSON.stringify(envelope(id, 'invoke', name, payload));
      pending.set(generation + ':' + id, { resolve: resolve, reject: reject });
      postText(text);
    });
  }

  function emit(name, payload) {
    postText(JSON.stringify(envelope(null, 'event', name, payload)));
  }

  function on(name, handler) {
    var wrapper = function (event) { handler(event.detail); };
    var list = handlers.get(name) || [];
    list.push({ handler: handler, wrapper: wrapper });
    handlers.set(name, list);
    window.addEventListener(prefix + ':' + name, wrapper);
    return handler;
  }

  function off(name, handler) {
    var list = handlers.get(name);
    if (!list) return false;
    var kept = [];
    var removed = false;
    list.forEach(function (pair) {
      if (handler === undefined || pair.handler === handler) {
        window.removeEventListener(prefix + ':' + name, pair.wrapper);
        removed = true;
      } else {
        kept.push(pair);
      }
    });
    if (kept.length === 0) handlers.delete(name);
    else handlers.set(name, kept);
    return removed;
  }

  function handleMessage(raw) {
    var message = raw;
    if (typeof raw === 'string') {
      try {
        message = JSON.parse(raw);
      } catch (e) {
        return;
      }
    }
    if (message === null || typeof message !== 'object' || message.v !== VERSION ||
        message.instance !== instance || !Number.isSafeInteger(message.generation) ||
        message.generation < 0 || typeof message.type !== 'string') {
      return;
    }
    if (message.type === 'response' && typeof message.id === 'string') {
      var key = message.generation + ':' + message.id;
      var entry = pending.get(key);
      if (!entry) return;
      pending.delete(key);
      var payload = message.payload;
      if (payload !== null && typeof payload === 'object' && payload.ok === true) {
        entry.resolve(payload.result);
      } else {
        var error = payload !== null && typeof payload === 'object' ? payload.error : undefined;
        entry.reject(error ? error : { code: 'runtime_unavailable' });
      }
      return;
    }
    if ((message.type === 'event' || message.type === 'status') && message.id === null &&
        typeof message.name === 'string') {
      if (message.generation !== generation) return;
      if (message.type === 'status' && message.name === 'script:ready') {
        nativeReady = true;
        var out = staged;
        staged = [];
        out.forEach(send);
      }
      if (message.type === 'status' && message.name === 'bridge:broken') {
        var payload = message.payload !== null && typeof message.payload === 'object' ? message.payload : {};
        breakOff({ code: 'bridge_broken', message: String(payload.message || 'bridge stopped for this document') });
      }
      window.dispatchEvent(new CustomEvent(prefix + ':' + message.name, { detail: message.payload }));
    }
  }

  window[namespace] = { invoke: invoke, emit: emit, on: on, off: off };
  window.__engine_handle_message = handleMessage;
})
