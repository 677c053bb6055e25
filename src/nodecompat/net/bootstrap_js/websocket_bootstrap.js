// The browser-style globals DOMException, Event, EventTarget, MessageEvent, CloseEvent, Blob
// and WebSocket. Evaluated once per context with the WebSocket natives reachable for the
// moment as a global; they are captured here and the global goes again. The completion value
// is the classes and the dispatch function that turns native events into DOM events.
(() => {
  'use strict';
  const native = globalThis.__nodeCompatWebSocketNative;
  const nativeCreate = native.create;
  const nativeSendText = native.sendText;
  const nativeSendBinary = native.sendBinary;
  const nativeClose = native.close;
  const nativeBufferedAmount = native.bufferedAmount;

  const defineEnumerable = (proto, names) => {
    for (const name of names) {
      const desc = Object.getOwnPropertyDescriptor(proto, name);
      if (desc) {
        desc.enumerable = true;
        Object.defineProperty(proto, name, desc);
      }
    }
  };
  const setName = (fn, name) => Object.defineProperty(fn, 'name', { value: name, configurable: true });
  const defineConstants = (targets, table) => {
    for (const target of targets) {
      for (const [name, value] of table) {
        Object.defineProperty(target, name, { value, enumerable: true, writable: false, configurable: false });
      }
    }
  };

  // DOMException: the engine's own when it has one.
  const DOM_NAMES = ['IndexSizeError', 'DOMStringSizeError', 'HierarchyRequestError', 'WrongDocumentError',
    'InvalidCharacterError', 'NoDataAllowedError', 'NoModificationAllowedError', 'NotFoundError',
    'NotSupportedError', 'InUseAttributeError', 'InvalidStateError', 'SyntaxError', 'InvalidModificationError',
    'NamespaceError', 'InvalidAccessError', 'ValidationError', 'TypeMismatchError', 'SecurityError',
    'NetworkError', 'AbortError', 'URLMismatchError', 'QuotaExceededError', 'TimeoutError',
    'InvalidNodeTypeError', 'DataCloneError'];
  const DOM_CONSTANTS = ['INDEX_SIZE_ERR', 'DOMSTRING_SIZE_ERR', 'HIERARCHY_REQUEST_ERR', 'WRONG_DOCUMENT_ERR',
    'INVALID_CHARACTER_ERR', 'NO_DATA_ALLOWED_ERR', 'NO_MODIFICATION_ALLOWED_ERR', 'NOT_FOUND_ERR',
    'NOT_SUPPORTED_ERR', 'INUSE_ATTRIBUTE_ERR', 'INVALID_STATE_ERR', 'SYNTAX_ERR', 'INVALID_MODIFICATION_ERR',
    'NAMESPACE_ERR', 'INVALID_ACCESS_ERR', 'VALIDATION_ERR', 'TYPE_MISMATCH_ERR', 'SECURITY_ERR', 'NETWORK_ERR',
    'ABORT_ERR', 'URL_MISMATCH_ERR', 'QUOTA_EXCEEDED_ERR', 'TIMEOUT_ERR', 'INVALID_NODE_TYPE_ERR',
    'DATA_CLONE_ERR'].map((name, i) => [name, i + 1]);
  const domState = new WeakMap();
  class NodeCompatDOMException extends Error {
    constructor(message = '', name = 'Error') {
      super();
      domState.set(this, { message: String(message), name: String(name) });
    }
    get name() { return domState.get(this).name; }
    get message() { return domState.get(this).message; }
    get code() { return DOM_NAMES.indexOf(domState.get(this).name) + 1; }
  }
  defineEnumerable(NodeCompatDOMException.prototype, ['name', 'message', 'code']);
  defineConstants([NodeCompatDOMException, NodeCompatDOMException.prototype], DOM_CONSTANTS);
  const DOMExceptionClass = typeof globalThis.DOMException === 'function' ? globalThis.DOMException : NodeCompatDOMException;
  const domError = (message, name) => new DOMExceptionClass(message, name);

  const typeError = (message, code) => {
    const error = new TypeError(message);
    if (code !== undefined) error.code = code;
    return error;
  };
  const rethrowLater = (error) => {
    if (typeof queueMicrotask === 'function') queueMicrotask(() => { throw error; });
    else setTimeout(() => { throw error; }, 0);
  };

  // Event
  // An event's state is an array indexed by these names, not an object: the engine builds an
  // array literal in one step but an object literal one property (and one shape) at a time,
  // and a socket makes an event for every message it receives.
  const TYPE = 0, BUBBLES = 1, CANCELABLE = 2, COMPOSED = 3, TARGET = 4, CURRENT_TARGET = 5, DEFAULT_PREVENTED = 6,
    STOPPED = 7, IMMEDIATE = 8, DISPATCHING = 9, TIME_STAMP = 10, EVENT_PHASE = 11;
  const eventState = new WeakMap();
  const newEventState = (type, bubbles, cancelable, composed) =>
    [type, bubbles, cancelable, composed, null, null, false, false, false, false, Date.now(), 0];
  class NodeCompatEvent {
    constructor(type, init = {}) {
      if (arguments.length === 0) throw typeError('The "type" argument must be specified', 'ERR_MISSING_ARGS');
      const options = init == null ? {} : init;
      eventState.set(this, newEventState(String(type), !!options.bubbles, !!options.cancelable, !!options.composed));
    }
    initEvent(type, bubbles = false, cancelable = false) {
      const s = eventState.get(this);
      if (s[DISPATCHING]) return;
      s[TYPE] = String(type);
      s[BUBBLES] = !!bubbles;
      s[CANCELABLE] = !!cancelable;
      s[DEFAULT_PREVENTED] = false;
    }
    stopImmediatePropagation() {
      const s = eventState.get(this);
      s[IMMEDIATE] = true;
      s[STOPPED] = true;
    }
    stopPropagation() { eventState.get(this)[STOPPED] = true; }
    preventDefault() {
      const s = eventState.get(this);
      if (s[CANCELABLE]) s[DEFAULT_PREVENTED] = true;
    }
    composedPath() {
      const s = eventState.get(this);
      return s[TARGET] ? [s[TARGET]] : [];
    }
    get target() { return eventState.get(this)[TARGET]; }
    get currentTarget() { return eventState.get(this)[CURRENT_TARGET]; }
    get srcElement() { return eventState.get(this)[TARGET]; }
    get type() { return eventState.get(this)[TYPE]; }
    get cancelable() { return eventState.get(this)[CANCELABLE]; }
    get defaultPrevented() { return eventState.get(this)[DEFAULT_PREVENTED]; }
    get timeStamp() { return eventState.get(this)[TIME_STAMP]; }
    get returnValue() { return !eventState.get(this)[DEFAULT_PREVENTED]; }
    set returnValue(value) { if (!value) this.preventDefault(); }
    get bubbles() { return eventState.get(this)[BUBBLES]; }
    get composed() { return eventState.get(this)[COMPOSED]; }
    get eventPhase() { return eventState.get(this)[EVENT_PHASE]; }
    get cancelBubble() { return eventState.get(this)[STOPPED]; }
    set cancelBubble(value) { if (value) this.stopPropagation(); }
    get isTrusted() { return false; }
  }
  defineEnumerable(NodeCompatEvent.prototype, ['target', 'currentTarget', 'srcElement', 'type', 'cancelable',
    'defaultPrevented', 'timeStamp', 'returnValue', 'bubbles', 'composed', 'eventPhase', 'cancelBubble',
    'isTrusted', 'initEvent', 'stopImmediatePropagation', 'stopPropagation', 'preventDefault', 'composedPath']);
  const EventClass = typeof globalThis.Event === 'function' ? globalThis.Event : NodeCompatEvent;

  // EventTarget
  const listenerState = new WeakMap();
  const listenersOf = (target) => {
    let map = listenerState.get(target);
    if (!map) {
      map = new Map();
      listenerState.set(target, map);
    }
    return map;
  };
  const NO_LISTENERS = Object.freeze([]);
  const isListener = (callback) => typeof callback === 'function' ||
    (callback !== null && typeof callback === 'object' && typeof callback.handleEvent === 'function');
  class NodeCompatEventTarget {
    addEventListener(type, callback, options) {
      if (callback === null || callback === undefined || !isListener(callback)) return;
      const name = String(type);
      const isObject = options !== null && typeof options === 'object';
      const capture = typeof options === 'boolean' ? options : !!(isObject && options.capture);
      const once = isObject ? !!options.once : false;
      const signal = isObject ? options.signal : undefined;
      if (signal && signal.aborted) return;
      const map = listenersOf(this);
      const list = map.get(name) || [];
      if (list.some((r) => r.callback === callback && r.capture === capture)) return;
      const record = { callback, capture, once, signal, abort: null, removed: false };
      if (signal && typeof signal.addEventListener === 'function') {
        record.abort = () => this.removeEventListener(name, callback, { capture });
        signal.addEventListener('abort', record.abort, { once: true });
      }
      list.push(record);
      map.set(name, list);
    }
    removeEventListener(type, callback, options) {
      const name = String(type);
      const capture = typeof options === 'boolean' ? options : !!(options !== null && typeof options === 'object' && options.capture);
      const map = listenersOf(this);
      const list = map.get(name);
      if (!list) return;
      const index = list.findIndex((r) => r.callback === callback && r.capture === capture);
      if (index < 0) return;
      const [record] = list.splice(index, 1);
      record.removed = true;
      if (record.abort && record.signal && typeof record.signal.removeEventListener === 'function') {
        record.signal.removeEventListener('abort', record.abort);
      }
      if (list.length === 0) map.delete(name);
    }
    dispatchEvent(event) {
      if (!(event instanceof EventClass)) throw typeError('event must be an Event');
      // Only events of the fallback class carry the state a dispatch needs.
      const s = eventState.get(event);
      if (!s) throw typeError('event must be an Event');
      if (s[DISPATCHING]) throw domError('Event is already being dispatched', 'InvalidStateError');
      s[DISPATCHING] = true;
      s[TARGET] = this;
      s[CURRENT_TARGET] = this;
      s[EVENT_PHASE] = 2;
      s[IMMEDIATE] = false;
      s[STOPPED] = false;
      // Listeners added during the dispatch wait for the next one: the loop walks a copy, or
      // the only record, read before its call.
      const map = listenerState.get(this);
      const listeners = map === undefined ? undefined : map.get(s[TYPE]);
      const list = listeners === undefined ? NO_LISTENERS : listeners.length === 1 ? listeners : listeners.slice();
      for (let i = 0, n = list.length; i < n; i++) {
        const record = list[i];
        if (record.removed) continue;
        if (record.once) this.removeEventListener(s[TYPE], record.callback, { capture: record.capture });
        try {
          if (typeof record.callback === 'function') record.callback.call(this, event);
          else record.callback.handleEvent(event);
        } catch (error) {
          rethrowLater(error);
        }
        if (s[IMMEDIATE]) break;
      }
      s[CURRENT_TARGET] = null;
      s[EVENT_PHASE] = 0;
      s[DISPATCHING] = false;
      return !s[DEFAULT_PREVENTED];
    }
  }
  defineEnumerable(NodeCompatEventTarget.prototype, ['addEventListener', 'removeEventListener', 'dispatchEvent']);
  const EventTargetClass = typeof globalThis.EventTarget === 'function' ? globalThis.EventTarget : NodeCompatEventTarget;

  // MessageEvent, ErrorEvent, CloseEvent
  // A message event's own state, an array for the reason an event's is.
  const DATA = 0, ORIGIN = 1, LAST_EVENT_ID = 2, SOURCE = 3, PORTS = 4;
  const messageState = new WeakMap();
  const messageFields = (data, origin, lastEventId, source, ports) => [
    data === undefined ? null : data,
    origin === undefined ? '' : String(origin),
    lastEventId === undefined ? '' : String(lastEventId),
    source === undefined ? null : source,
    ports === undefined ? [] : Array.from(ports),
  ];
  class NodeCompatMessageEvent extends EventClass {
    constructor(type, init = {}) {
      if (arguments.length === 0) throw typeError('MessageEvent constructor: 1 argument required, but 0 found.');
      super(type, init);
      const o = init == null ? {} : init;
      messageState.set(this, messageFields(o.data, o.origin, o.lastEventId, o.source, o.ports));
    }
    get data() { return messageState.get(this)[DATA]; }
    get origin() { return messageState.get(this)[ORIGIN]; }
    get lastEventId() { return messageState.get(this)[LAST_EVENT_ID]; }
    get source() { return messageState.get(this)[SOURCE]; }
    get ports() { return messageState.get(this)[PORTS]; }
    initMessageEvent(type, bubbles = false, cancelable = false, data = null, origin = '', lastEventId = '',
      source = null, ports = []) {
      this.initEvent(type, bubbles, cancelable);
      messageState.set(this, messageFields(data, origin, lastEventId, source, ports));
    }
  }
  defineEnumerable(NodeCompatMessageEvent.prototype, ['data', 'origin', 'lastEventId', 'source', 'ports', 'initMessageEvent']);
  // A socket's message event, one per received message: made as the constructor would make
  // it, without its argument handling, when the events are ours.
  const newSocketMessageEvent = EventClass === NodeCompatEvent
    ? (data, origin) => {
      const event = Object.create(NodeCompatMessageEvent.prototype);
      eventState.set(event, newEventState('message', false, false, false));
      messageState.set(event, [data, origin, '', null, []]);
      return event;
    }
    : (data, origin) => new NodeCompatMessageEvent('message', { data, origin, lastEventId: '', source: null, ports: [] });

  const errorEventState = new WeakMap();
  class NodeCompatErrorEvent extends EventClass {
    constructor(type, init = {}) {
      super(type, init);
      const o = init == null ? {} : init;
      errorEventState.set(this, {
        message: o.message === undefined ? '' : String(o.message),
        filename: o.filename === undefined ? '' : String(o.filename),
        lineno: o.lineno ? Number(o.lineno) : 0,
        colno: o.colno ? Number(o.colno) : 0,
        error: o.error === undefined ? null : o.error,
      });
    }
    get message() { return errorEventState.get(this).message; }
    get filename() { return errorEventState.get(this).filename; }
    get lineno() { return errorEventState.get(this).lineno; }
    get colno() { return errorEventState.get(this).colno; }
    get error() { return errorEventState.get(this).error; }
  }
  defineEnumerable(NodeCompatErrorEvent.prototype, ['message', 'filename', 'lineno', 'colno', 'error']);

  const closeState = new WeakMap();
  class NodeCompatCloseEvent extends EventClass {
    constructor(type, init = {}) {
      if (arguments.length === 0) throw typeError('CloseEvent constructor: 1 argument required, but 0 found.');
      super(type, init);
      const o = init == null ? {} : init;
      closeState.set(this, {
        code: (o.code === undefined ? 0 : Number(o.code)) & 0xFFFF,
        reason: o.reason === undefined ? '' : String(o.reason),
        wasClean: !!o.wasClean,
      });
    }
    get wasClean() { return closeState.get(this).wasClean; }
    get code() { return closeState.get(this).code; }
    get reason() { return closeState.get(this).reason; }
  }
  defineEnumerable(NodeCompatCloseEvent.prototype, ['wasClean', 'code', 'reason']);

  // Blob
  const blobState = new WeakMap();
  const blobType = (type) => {
    if (type === undefined) return '';
    const text = String(type);
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x20 || c > 0x7E) return '';
    }
    return text.toLowerCase();
  };
  const partBytes = (part) => {
    if (blobState.has(part)) return blobState.get(part).bytes;
    if (part instanceof ArrayBuffer) return new Uint8Array(part.slice(0));
    if (ArrayBuffer.isView(part)) return new Uint8Array(part.buffer.slice(part.byteOffset, part.byteOffset + part.byteLength));
    return new TextEncoder().encode(String(part));
  };
  const newBlob = (bytes, type) => {
    const blob = Object.create(BlobClass.prototype);
    blobState.set(blob, { bytes, type: blobType(type) });
    return blob;
  };
  class NodeCompatBlob {
    constructor(parts = [], options = {}) {
      const chunks = [];
      let size = 0;
      for (const part of parts) {
        const bytes = partBytes(part);
        chunks.push(bytes);
        size += bytes.length;
      }
      const bytes = new Uint8Array(size);
      let offset = 0;
      for (const chunk of chunks) {
        bytes.set(chunk, offset);
        offset += chunk.length;
      }
      blobState.set(this, { bytes, type: blobType(options == null ? undefined : options.type) });
    }
    get type() { return blobState.get(this).type; }
    get size() { return blobState.get(this).bytes.length; }
    slice(start = 0, end = undefined, type = '') {
      const bytes = blobState.get(this).bytes;
      const size = bytes.length;
      const clamp = (n) => (n < 0 ? Math.max(size + n, 0) : Math.min(n, size));
      const from = clamp(Math.trunc(Number(start)) || 0);
      const to = end === undefined ? size : clamp(Math.trunc(Number(end)) || 0);
      return newBlob(bytes.slice(from, Math.max(from, to)), type);
    }
    arrayBuffer() {
      const bytes = blobState.get(this).bytes;
      return Promise.resolve(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    }
    text() { return Promise.resolve(new TextDecoder().decode(blobState.get(this).bytes)); }
    bytes() { return Promise.resolve(new Uint8Array(blobState.get(this).bytes)); }
    stream() {
      if (typeof globalThis.ReadableStream !== 'function') {
        throw domError('Blob.stream requires node:stream/web', 'NotSupportedError');
      }
      const copy = new Uint8Array(blobState.get(this).bytes);
      return new globalThis.ReadableStream({
        start(controller) {
          controller.enqueue(copy);
          controller.close();
        },
      });
    }
  }
  defineEnumerable(NodeCompatBlob.prototype, ['type', 'size', 'slice', 'arrayBuffer', 'text', 'bytes', 'stream']);
  const BlobClass = typeof globalThis.Blob === 'function' ? globalThis.Blob : NodeCompatBlob;
  const blobBytes = (blob) => (blobState.has(blob) ? blobState.get(blob).bytes : null);

  // WebSocket
  const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  const socketState = new WeakMap();
  const utf8Length = (text) => new TextEncoder().encode(text).length;
  class NodeCompatWebSocket extends EventTargetClass {
    constructor(url, protocols = []) {
      if (arguments.length === 0) throw typeError('WebSocket constructor: 1 argument required, but 0 found.');
      super();
      let parsed;
      try {
        parsed = new URL(String(url));
      } catch (error) {
        throw domError(String(error), 'SyntaxError');
      }
      if (parsed.hash) throw domError('hash', 'SyntaxError');
      if (parsed.protocol === 'http:') parsed.protocol = 'ws:';
      else if (parsed.protocol === 'https:') parsed.protocol = 'wss:';
      if (parsed.protocol !== 'ws:' && parsed.protocol !== 'wss:') throw domError('expected a ws: or wss: url', 'SyntaxError');
      let options = {};
      if (protocols !== null && typeof protocols === 'object' && !Array.isArray(protocols) &&
          typeof protocols[Symbol.iterator] !== 'function') {
        options = protocols;
        protocols = options.protocols || [];
      }
      if (options.dispatcher !== null && options.dispatcher !== undefined) {
        const error = new Error('NodeCompat WebSocket does not expose an Undici dispatcher backend');
        error.code = 'ERR_NOT_SUPPORTED';
        throw error;
      }
      const list = typeof protocols === 'string' ? [protocols] : Array.from(protocols || [], (p) => String(p));
      const seen = new Set();
      for (const p of list) {
        const key = p.toLowerCase();
        if (seen.has(key) || !TOKEN.test(p)) throw domError('Invalid Sec-WebSocket-Protocol value', 'SyntaxError');
        seen.add(key);
      }
      const headers = {};
      if (options.headers !== null && options.headers !== undefined) {
        const source = options.headers;
        if (Array.isArray(source) || (typeof source !== 'string' && typeof source[Symbol.iterator] === 'function')) {
          for (const [name, value] of source) headers[String(name)] = String(value);
        } else {
          for (const name of Object.keys(source)) headers[String(name)] = String(source[name]);
        }
      }
      if (options.origin !== undefined && !('Origin' in headers) && !('origin' in headers)) {
        headers.Origin = String(options.origin);
      }
      for (const name of Object.keys(headers)) {
        if (!TOKEN.test(name) || /[\0\r\n]/.test(headers[name])) throw typeError('Invalid WebSocket header ' + name);
      }
      const state = {
        id: 0, readyState: 0, url: parsed.href, protocol: '', extensions: '', binaryType: 'blob',
        handlers: { open: null, message: null, error: null, close: null }, origin: parsed.origin,
      };
      socketState.set(this, state);
      state.id = nativeCreate(this, parsed.href, list, headers);
    }
    close(code = undefined, reason = undefined) {
      const state = socketState.get(this);
      let number;
      if (code !== undefined) {
        number = Number(code);
        if (!Number.isFinite(number)) throw domError('invalid code', 'InvalidAccessError');
        number = Math.min(Math.max(Math.trunc(number), 0), 65535);
      }
      const text = reason === undefined ? '' : String(reason);
      if (number !== undefined && number !== 1000 && (number < 3000 || number > 4999)) {
        throw domError('invalid code', 'InvalidAccessError');
      }
      const bytes = utf8Length(text);
      if (bytes > 123) throw domError('Reason must be less than 123 bytes; received ' + bytes, 'SyntaxError');
      if (state.readyState === 2 || state.readyState === 3) return;
      const sendCode = number !== undefined ? number : (text !== '' ? 1000 : undefined);
      if (!nativeClose(state.id, sendCode, text)) throw domError('WebSocket close failed', 'InvalidStateError');
      state.readyState = 2;
    }
    send(data) {
      if (arguments.length === 0) throw typeError('WebSocket.send: 1 argument required, but 0 found.');
      const state = socketState.get(this);
      if (state.readyState === 0) throw domError('Sent before connected.', 'InvalidStateError');
      if (state.readyState === 2 || state.readyState === 3) return;
      let ok;
      if (typeof data === 'string') ok = nativeSendText(state.id, data);
      else if (ArrayBuffer.isView(data)) ok = nativeSendBinary(state.id, data);
      else if (blobBytes(data)) ok = nativeSendBinary(state.id, blobBytes(data));
      else if (data instanceof ArrayBuffer) ok = nativeSendBinary(state.id, data);
      else throw typeError('WebSocket.send data must be a string, Blob, ArrayBuffer, or ArrayBufferView');
      if (!ok) throw domError('WebSocket send buffer limit exceeded', 'InvalidStateError');
    }
    get readyState() { return socketState.get(this).readyState; }
    get bufferedAmount() { return nativeBufferedAmount(socketState.get(this).id); }
    get url() { return socketState.get(this).url; }
    get extensions() { return socketState.get(this).extensions; }
    get protocol() { return socketState.get(this).protocol; }
    get binaryType() { return socketState.get(this).binaryType; }
    set binaryType(value) {
      const text = String(value);
      if (text === 'blob' || text === 'arraybuffer') socketState.get(this).binaryType = text;
    }
  }
  for (const type of ['open', 'error', 'close', 'message']) {
    Object.defineProperty(NodeCompatWebSocket.prototype, 'on' + type, {
      get() { return socketState.get(this).handlers[type]; },
      set(value) {
        const handlers = socketState.get(this).handlers;
        if (handlers[type]) this.removeEventListener(type, handlers[type]);
        if (typeof value === 'function') {
          handlers[type] = value;
          this.addEventListener(type, value);
        } else {
          handlers[type] = null;
        }
      },
      configurable: true,
    });
  }
  defineEnumerable(NodeCompatWebSocket.prototype, ['close', 'send', 'readyState', 'bufferedAmount', 'url',
    'extensions', 'protocol', 'onopen', 'onerror', 'onclose', 'onmessage', 'binaryType']);
  defineConstants([NodeCompatWebSocket, NodeCompatWebSocket.prototype],
    [['CONNECTING', 0], ['OPEN', 1], ['CLOSING', 2], ['CLOSED', 3]]);

  // The native side's event kinds.
  const OPEN_EVENT = 0;
  const MESSAGE_EVENT = 1;
  const ERROR_EVENT = 2;
  const CLOSE_EVENT = 3;
  // One native event for `socket`; the arguments after the kind depend on it: open
  // (protocol, extensions), message (data, binary), error (error), close (code, reason,
  // wasClean).
  const dispatch = (socket, kind, a, b, c) => {
    const state = socketState.get(socket);
    if (!state) return;
    switch (kind) {
      case OPEN_EVENT:
        if (state.readyState !== 0) return;
        state.readyState = 1;
        state.protocol = a || '';
        state.extensions = b || '';
        socket.dispatchEvent(new EventClass('open'));
        return;
      case MESSAGE_EVENT: {
        if (state.readyState !== 1) return;
        const data = b && state.binaryType !== 'arraybuffer' ? new BlobClass([a]) : a;
        socket.dispatchEvent(newSocketMessageEvent(data, state.origin));
        return;
      }
      case ERROR_EVENT:
        socket.dispatchEvent(new NodeCompatErrorEvent('error', {
          error: a, message: a && a.message ? a.message : '',
        }));
        return;
      case CLOSE_EVENT:
        if (state.readyState === 3) return;
        state.readyState = 3;
        socket.dispatchEvent(new NodeCompatCloseEvent('close', { code: a, reason: b, wasClean: c }));
        return;
      default:
    }
  };

  for (const [cls, name] of [[DOMExceptionClass, 'DOMException'], [EventClass, 'Event'],
    [EventTargetClass, 'EventTarget'], [NodeCompatMessageEvent, 'MessageEvent'], [NodeCompatErrorEvent, 'ErrorEvent'],
    [NodeCompatCloseEvent, 'CloseEvent'], [BlobClass, 'Blob'], [NodeCompatWebSocket, 'WebSocket']]) {
    setName(cls, name);
  }

  return {
    DOMException: DOMExceptionClass,
    Event: EventClass,
    EventTarget: EventTargetClass,
    MessageEvent: NodeCompatMessageEvent,
    CloseEvent: NodeCompatCloseEvent,
    Blob: BlobClass,
    WebSocket: NodeCompatWebSocket,
    dispatch,
  };
})();
