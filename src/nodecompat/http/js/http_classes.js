// The classes of the http and https modules. Real requests, responses, incoming messages
// and servers are made natively and carry their own native methods, which take
// precedence over what the prototypes here define; the prototypes serve objects made
// without them and the few methods the natives leave out. The pool behind an Agent is
// native too: an Agent mirrors its limits and keeps Node's bookkeeping tables.
(() => {
  'use strict';

  const native = __nodeHttpNative;
  const Duplex = __nodeHttpDuplex;
  const NetServer = __nodeHttpNetServer;
  const netConnect = __nodeHttpNetConnect;
  const isHttps = __nodeHttpIsHttps === true;
  const SharedClientRequestPrototype = globalThis.__nodeHttpSharedClientRequestPrototype;

  const nativeRequest = native.request;
  const nativeGet = native.get;
  const nativeCreateServer = native.createServer;
  const createAgent = native.__createAgent;
  const defaultAgent = native.__defaultAgent;
  const agentSnapshot = native.__agentSnapshot;
  const destroyAgent = native.__destroyAgent;
  const registerAgent = native.__registerAgent;
  const validateHeaderName = native.validateHeaderName;
  const validateHeaderValue = native.validateHeaderValue;

  const kOutgoingHeaders = Symbol('nodecompat.outgoingHeaders');
  const kAgentRequest = Symbol('nodecompat.agentRequest');
  const kAgentSocket = Symbol('nodecompat.agentSocket');

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const isObject = (value) => value !== null && typeof value === 'object';

  function setPrototype(value, prototype) {
    if ((value !== null && typeof value === 'object') || typeof value === 'function') {
      Object.setPrototypeOf(value, prototype);
    }
    return value;
  }

  function codedError(Type, message, code) {
    const error = new Type(message);
    error.code = code;
    return error;
  }

  function unsupported(name) {
    return function () {
      throw codedError(Error, `NodeCompat libhv backend does not expose ${name}`, 'ERR_NOT_SUPPORTED');
    };
  }

  // Methods enumerate, as assigned members do, so packages that copy them by enumeration
  // find them.
  function defineMethods(prototype, methods) {
    for (const key of Object.keys(methods)) {
      Object.defineProperty(prototype, key, { value: methods[key], writable: true, configurable: true, enumerable: true });
    }
  }

  // One descriptor serves every hidden value and one every shown value (a request's
  // `agent`): defining reads it at once, and a literal is an object of four properties made
  // and dropped on every request.
  const hiddenValue = { value: undefined, configurable: true, enumerable: false, writable: true };
  const shownValue = { value: undefined, configurable: true, enumerable: true, writable: true };
  function defineValue(descriptor, object, key, value) {
    descriptor.value = value;
    try {
      Object.defineProperty(object, key, descriptor);
    } finally {
      descriptor.value = undefined;
    }
  }

  function defineHidden(object, key, value) {
    defineValue(hiddenValue, object, key, value);
  }

  function inheritClass(constructor, base, basePrototype) {
    constructor.prototype = Object.create(basePrototype);
    defineHidden(constructor.prototype, 'constructor', constructor);
    Object.setPrototypeOf(constructor, base);
  }

  function checkTimeout(msecs) {
    const value = Number(msecs);
    if (!Number.isFinite(value) || value < 0) {
      throw codedError(RangeError, 'timeout must be a non-negative number', 'ERR_OUT_OF_RANGE');
    }
    return value;
  }

  // ---- Headers ----

  function normalizeHeader(name) {
    const text = String(name);
    validateHeaderName(text);
    return { name: text, normalized: text.toLowerCase() };
  }

  function invalidValue(name) {
    return codedError(TypeError, `Invalid value undefined for header ${name}`, 'ERR_HTTP_INVALID_HEADER_VALUE');
  }

  function normalizeHeaderValue(name, value) {
    if (value === undefined) throw invalidValue(name);
    const array = Array.isArray(value);
    const values = [];
    for (const element of array ? value : [value]) {
      if (element === undefined) throw invalidValue(name);
      const text = String(element);
      validateHeaderValue(name, text);
      values.push(text);
    }
    return { values, array };
  }

  function headerTable(message) {
    if (!hasOwn(message, kOutgoingHeaders)) {
      Object.defineProperty(message, kOutgoingHeaders, {
        value: new Map(),
        writable: false,
        configurable: false,
        enumerable: false,
      });
    }
    return message[kOutgoingHeaders];
  }

  const publicValue = (entry) => (entry.array ? entry.values.slice() : entry.values[0]);

  // An iterable of pairs that is not itself a list of values.
  const isPairIterable = (value) =>
    typeof value[Symbol.iterator] === 'function' && typeof value !== 'string' && !Array.isArray(value);

  // ---- OutgoingMessage ----

  function OutgoingMessage(options) {
    Duplex.call(this, options);
    this._read = function () {};
    headerTable(this);
  }
  inheritClass(OutgoingMessage, Duplex, Duplex.prototype);

  defineMethods(OutgoingMessage.prototype, {
    setHeader(name, value) {
      const header = normalizeHeader(name);
      const { values, array } = normalizeHeaderValue(header.name, value);
      headerTable(this).set(header.normalized, { rawName: header.name, values, array });
      return this;
    },
    appendHeader(name, value) {
      const header = normalizeHeader(name);
      const { values, array } = normalizeHeaderValue(header.name, value);
      const table = headerTable(this);
      const entry = table.get(header.normalized);
      if (!entry) {
        table.set(header.normalized, { rawName: header.name, values, array });
      } else {
        entry.values.push(...values);
        entry.array = true;
      }
      return this;
    },
    getHeader(name) {
      const entry = headerTable(this).get(normalizeHeader(name).normalized);
      return entry ? publicValue(entry) : undefined;
    },
    hasHeader(name) {
      return headerTable(this).has(normalizeHeader(name).normalized);
    },
    getHeaderNames() {
      return Array.from(headerTable(this).keys());
    },
    getRawHeaderNames() {
      return Array.from(headerTable(this).values(), (entry) => entry.rawName);
    },
    getHeaders() {
      const headers = Object.create(null);
      for (const [name, entry] of headerTable(this)) headers[name] = publicValue(entry);
      return headers;
    },
    removeHeader(name) {
      headerTable(this).delete(normalizeHeader(name).normalized);
    },
    setHeaders(headers) {
      if (!isObject(headers)) throw codedError(TypeError, 'headers must be an object', 'ERR_INVALID_ARG_TYPE');
      if (isPairIterable(headers)) {
        for (const [name, value] of headers) this.setHeader(name, value);
      } else {
        for (const name of Object.keys(headers)) this.setHeader(name, headers[name]);
      }
      return this;
    },
    addTrailers(headers) {
      if (!isObject(headers)) throw codedError(TypeError, 'trailers must be an object', 'ERR_INVALID_ARG_TYPE');
      let trailer = '';
      for (const key of Object.keys(headers)) {
        const header = normalizeHeader(key);
        for (const value of normalizeHeaderValue(header.name, headers[key]).values) {
          trailer += `${key}: ${value}\r\n`;
        }
      }
      this._trailer = trailer;
    },
    flushHeaders() {
      throw codedError(Error, 'The _implicitHeader() method is not implemented', 'ERR_METHOD_NOT_IMPLEMENTED');
    },
    setTimeout(msecs, callback) {
      const value = checkTimeout(msecs);
      this.timeout = value;
      if (typeof callback === 'function') this.once('timeout', callback);
      if (this.socket && typeof this.socket.setTimeout === 'function') this.socket.setTimeout(value);
      return this;
    },
    pipe() {
      throw codedError(Error, 'Cannot pipe, not readable', 'ERR_STREAM_CANNOT_PIPE');
    },
  });

  // The stream layer runs an end callback before 'finish'; a script of these classes
  // sees its write callbacks, then 'finish', then the end callback.
  function runAfterFinish(message, callback) {
    if (typeof callback !== 'function') return;
    if (message.writableFinished) {
      queueMicrotask(() => callback.call(message));
    } else {
      message.once('finish', () => callback.call(message));
    }
  }

  // ---- Agent ----

  const nullObject = () => Object.create(null);
  const shownLimit = (value) => (value >= Number.MAX_SAFE_INTEGER ? Infinity : value);

  function addToTable(table, key, item) {
    const list = table[key] || (table[key] = []);
    if (!list.includes(item)) list.push(item);
  }

  function removeFromTable(table, key, item) {
    const list = table[key];
    if (!list) return;
    const index = list.indexOf(item);
    if (index !== -1) list.splice(index, 1);
    if (list.length === 0) delete table[key];
  }

  function frozenPoolSnapshot(snapshot) {
    if (!snapshot) {
      return Object.freeze({
        generation: 0,
        activeSockets: 0,
        freeSockets: 0,
        queuedRequests: 0,
        originCount: 0,
        timeout: 0,
        keepAliveMsecs: 0,
        origins: Object.freeze([]),
      });
    }
    const origins = Array.isArray(snapshot.origins) ? snapshot.origins : [];
    return Object.freeze({
      generation: snapshot.generation,
      activeSockets: snapshot.activeSockets,
      freeSockets: snapshot.freeSockets,
      queuedRequests: snapshot.queuedRequests,
      originCount: snapshot.originCount,
      timeout: snapshot.timeout,
      keepAliveMsecs: snapshot.keepAliveMsecs,
      origins: Object.freeze(origins.map((origin) => Object.freeze(origin))),
    });
  }

  // A destroyed pool stays known to the manager until its connections are gone; the
  // agent treats it as absent, as it does an id that names no pool.
  function livePool(id) {
    const snapshot = agentSnapshot(id);
    return snapshot && !snapshot.destroyed ? snapshot : null;
  }

  // The limits of each live pool by id, read from its first snapshot: a pool's limits
  // never change once it is made, and every snapshot takes the manager's lock, while an
  // agent shows its limits again after each socket, free and close of its requests.
  const poolLimits = new Map();

  function limitsOf(id) {
    let limits = poolLimits.get(id);
    if (limits !== undefined) return limits;
    const snapshot = livePool(id);
    if (!snapshot) return null;
    limits = {
      keepAlive: snapshot.keepAlive,
      keepAliveMsecs: snapshot.keepAliveMsecs,
      maxSockets: shownLimit(snapshot.maxSockets),
      maxFreeSockets: snapshot.maxFreeSockets,
      maxTotalSockets: shownLimit(snapshot.maxTotalSockets),
      scheduling: snapshot.scheduling,
      timeout: snapshot.timeout,
      totalDescriptor: {
        get: function get() {
          const current = livePool(id);
          return current ? current.totalSockets : 0;
        },
        enumerable: true,
        configurable: true,
      },
      snapshotDescriptor: {
        get: function get() {
          return frozenPoolSnapshot(livePool(id));
        },
        enumerable: false,
        configurable: true,
      },
    };
    poolLimits.set(id, limits);
    return limits;
  }

  // The limits in the order an agent shows them.
  function assignLimits(target, limits) {
    target.keepAlive = limits.keepAlive;
    target.keepAliveMsecs = limits.keepAliveMsecs;
    target.maxSockets = limits.maxSockets;
    target.maxFreeSockets = limits.maxFreeSockets;
    target.maxTotalSockets = limits.maxTotalSockets;
    target.scheduling = limits.scheduling;
  }

  // The limits whose accessors each agent shows. An agent keeps its pool for life, so its
  // accessors are defined once, at its first refresh, and not again on every request.
  const shownLimits = new WeakMap();

  // Shows the pool's limits on the agent again, so what an agent reports is what its pool
  // does; a destroyed pool changes nothing. It runs three times a request: the object tests
  // are written out rather than called, a call costing more than the test.
  function refresh(agent) {
    const id = agent.__nodeHttpAgentId;
    const limits = limitsOf(id);
    if (!limits) return;
    let table = agent.requests;
    if (table === null || typeof table !== 'object') agent.requests = nullObject();
    table = agent.sockets;
    if (table === null || typeof table !== 'object') agent.sockets = nullObject();
    table = agent.freeSockets;
    if (table === null || typeof table !== 'object') agent.freeSockets = nullObject();
    assignLimits(agent, limits);
    const options = agent.options;
    if (options !== null && typeof options === 'object') {
      assignLimits(agent.options, limits);
      agent.options.timeout = limits.timeout;
    }
    if (shownLimits.get(agent) === limits) return;
    shownLimits.set(agent, limits);
    if (!hasOwn(agent, 'totalSocketCount')) Object.defineProperty(agent, 'totalSocketCount', limits.totalDescriptor);
    Object.defineProperty(agent, 'nodecompatPoolSnapshot', limits.snapshotDescriptor);
  }

  // The request of a response the script has not read to its end, when that response's
  // connection closes: it closes with the socket, ahead of the socket's own 'close', and the
  // end read later closes it no more.
  function closeRequestWithSocket(request) {
    if (!isObject(request) || request.__nodeHttpClosedWithSocket === true) return;
    defineValue(hiddenValue, request, '__nodeHttpClosedWithSocket', true);
    request.emit('close');
  }

  // A socket whose peer ended the connection: its readable side ends, our side ends after it,
  // and it closes once that end finished (or could not be made). The peer's end follows the
  // response it sent on that connection: a response still being read closes first.
  // `request`: the request of an unread response, which closes with the socket.
  function closeAfterPeerEnd(socket, request) {
    const response = socket.__nodeHttpResponse;
    if (isObject(response) && response.readableFlowing === true && !response.closed) {
      response.once('close', () => closeAfterPeerEnd(socket));
      return;
    }
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      closeRequestWithSocket(request);
      socket.destroy();
    };
    socket.push(null);
    socket.once('finish', close);
    socket.end((error) => {
      if (error) close();
    });
  }

  // An agent's bookkeeping of a request it took and of that request's socket. The request
  // holds a record of it (agent, key, the steps that ran) under kAgentRequest, its socket one
  // under kAgentSocket, and a further agent's record follows through `next`. The same
  // listeners serve every request and socket (`this` is the emitter) and stay attached; each
  // record runs each of its two steps once, however often the event comes. A step that ran is
  // final: a request taken again after its close stays in the agent's table.
  const kFirstStep = 1; // the request's 'socket', the socket's 'free'
  const kCloseStep = 2;

  function runSteps(emitter, symbol, step, run, arg) {
    for (let record = emitter[symbol]; record !== undefined; record = record.next) {
      if ((record.ran & step) !== 0) continue;
      record.ran |= step;
      run(record.agent, record.key, emitter, arg);
    }
  }

  function takeSocket(agent, key, request, socket) {
    removeFromTable(agent.requests, key, request);
    const idle = agent.freeSockets[key];
    if (request.reusedSocket && Array.isArray(idle) && idle.length > 0) {
      idle.shift();
      if (idle.length === 0) delete agent.freeSockets[key];
    }
    if (isObject(socket)) {
      defineValue(hiddenValue, socket, '__nodeHttpAgentKey', key);
      addToTable(agent.sockets, key, socket);
      // A socket handed again to a request of the same agent and key (a script's own
      // connection) runs its steps again, for that request.
      const known = typeof socket.on === 'function' ? recordOf(socket, socketSteps, agent, key) : undefined;
      if (known !== undefined) known.ran = 0;
    }
    refresh(agent);
  }

  function closeRequest(agent, key, request) {
    removeFromTable(agent.requests, key, request);
    refresh(agent);
  }

  function freeSocket(agent, key, socket) {
    removeFromTable(agent.sockets, key, socket);
    if (agent.keepAlive === true) addToTable(agent.freeSockets, key, socket);
    refresh(agent);
  }

  function closeSocket(agent, key, socket) {
    removeFromTable(agent.sockets, key, socket);
    removeFromTable(agent.freeSockets, key, socket);
    refresh(agent);
  }

  function onAgentRequestSocket(socket) {
    runSteps(this, kAgentRequest, kFirstStep, takeSocket, socket);
  }
  function onAgentRequestClose() {
    runSteps(this, kAgentRequest, kCloseStep, closeRequest);
  }
  function onAgentSocketFree() {
    runSteps(this, kAgentSocket, kFirstStep, freeSocket);
  }
  function onAgentSocketClose() {
    runSteps(this, kAgentSocket, kCloseStep, closeSocket);
  }

  // A request is an agent's under the key it was first taken with; a socket, which may serve
  // requests of several keys, is an agent's once per key.
  const requestSteps = {
    symbol: kAgentRequest, event: 'socket', onEvent: onAgentRequestSocket, onClose: onAgentRequestClose, byKey: false,
  };
  const socketSteps = {
    symbol: kAgentSocket, event: 'free', onEvent: onAgentSocketFree, onClose: onAgentSocketClose, byKey: true,
  };

  // The record of `agent` that `emitter` holds already, else undefined, a new record chained
  // after the others; the emitter's first record comes with the listeners.
  function recordOf(emitter, steps, agent, key) {
    let record = hasOwn(emitter, steps.symbol) ? emitter[steps.symbol] : undefined;
    const added = { agent, key, ran: 0, next: undefined };
    if (record === undefined) {
      defineValue(hiddenValue, emitter, steps.symbol, added);
      emitter.on(steps.event, steps.onEvent);
      emitter.on('close', steps.onClose);
      return undefined;
    }
    for (;;) {
      if (record.agent === agent && (record.key === key || !steps.byKey)) return record;
      if (record.next === undefined) break;
      record = record.next;
    }
    record.next = added;
    return undefined;
  }

  // An agent takes a request once: taken again, it is only queued again.
  function trackRequest(agent, request, key) {
    if (!agent || !isObject(request)) return;
    addToTable(agent.requests, key, request);
    if (typeof request.on === 'function') recordOf(request, requestSteps, agent, key);
  }

  // The fields after the plain origin that keep TLS pools of different settings apart.
  function tlsNameFields(options) {
    let name = '';
    const add = (value) => {
      name += ':';
      if (value) name += value;
    };
    add(options.ca);
    add(options.cert);
    add(options.clientCertEngine);
    add(options.ciphers);
    add(options.key);
    add(options.pfx);
    name += ':';
    if (options.rejectUnauthorized !== undefined) name += options.rejectUnauthorized;
    name += ':';
    if (options.servername && options.servername !== options.host) name += options.servername;
    add(options.minVersion);
    add(options.maxVersion);
    add(options.secureProtocol);
    add(options.crl);
    name += ':';
    if (options.honorCipherOrder !== undefined) name += options.honorCipherOrder;
    add(options.ecdhCurve);
    add(options.dhparam);
    name += ':';
    if (options.secureOptions !== undefined) name += options.secureOptions;
    add(options.sessionIdContext);
    name += ':';
    if (options.sigalgs) name += JSON.stringify(options.sigalgs);
    add(options.privateKeyIdentifier);
    add(options.privateKeyEngine);
    return name;
  }

  function Agent(options = {}, nativeId) {
    if (!new.target) return new Agent(options);
    options = options || {};
    this.options = options;
    this.keepAliveMsecs = options.keepAliveMsecs ?? 1000;
    this.agentKeepAliveTimeoutBuffer = options.agentKeepAliveTimeoutBuffer ?? 1000;
    this.requests = nullObject();
    this.sockets = nullObject();
    this.freeSockets = nullObject();
    this.defaultPort = isHttps ? 443 : 80;
    this.protocol = isHttps ? 'https:' : 'http:';
    const id = nativeId !== undefined ? nativeId : createAgent(options);
    Object.defineProperty(this, '__nodeHttpAgentId', { value: id, enumerable: false, configurable: false, writable: false });
    registerAgent(id, this);
    refresh(this);
  }

  defineMethods(Agent.prototype, {
    addRequest(request, options = {}) {
      if (request === null || typeof request !== 'object') {
        throw codedError(TypeError, 'request must be a ClientRequest', 'ERR_INVALID_ARG_TYPE');
      }
      defineValue(shownValue, request, 'agent', this);
      const key = request.__nodeHttpOriginKey || this.getName(options);
      request._agentKey = key;
      trackRequest(this, request, key);
      return request;
    },
    createConnection: isHttps
      ? unsupported('https.Agent.createConnection TLS transport')
      : function createConnection(...args) {
          return netConnect(...args);
        },
    createSocket(request, options = {}, callback) {
      let socket;
      try {
        socket = this.createConnection(options, () => {
          if (isObject(request) && typeof request.onSocket === 'function') request.onSocket(socket);
          if (typeof callback === 'function') callback(null, socket);
        });
      } catch (error) {
        if (typeof callback === 'function') {
          callback(error);
          return undefined;
        }
        throw error;
      }
      return socket;
    },
    keepSocketAlive(socket) {
      if (!socket || typeof socket.setKeepAlive !== 'function') return false;
      socket.setKeepAlive(true, this.keepAliveMsecs);
      if (typeof socket.unref === 'function') socket.unref();
      return true;
    },
    removeSocket(socket, options = {}) {
      const key = (socket && socket.__nodeHttpAgentKey) || this.getName(options);
      removeFromTable(this.sockets, key, socket);
      removeFromTable(this.freeSockets, key, socket);
      refresh(this);
    },
    reuseSocket(socket, request) {
      if (socket && typeof socket.ref === 'function') socket.ref();
      if (!isObject(request)) return;
      request.reusedSocket = true;
      const key = request._agentKey || (socket && socket.__nodeHttpAgentKey) || this.getName({});
      removeFromTable(this.freeSockets, key, socket);
      addToTable(this.sockets, key, socket);
      if (typeof request.onSocket === 'function') request.onSocket(socket);
    },
    getName(options = {}) {
      let name = `${options.host || 'localhost'}:`;
      if (options.port) name += options.port;
      name += ':';
      if (options.localAddress) name += options.localAddress;
      if (options.family === 4 || options.family === 6) name += `:${options.family}`;
      if (options.socketPath) name += `:${options.socketPath}`;
      return isHttps ? name + tlsNameFields(options) : name;
    },
    destroy() {
      const idle = this.freeSockets;
      poolLimits.delete(this.__nodeHttpAgentId);
      destroyAgent(this.__nodeHttpAgentId);
      this.requests = nullObject();
      this.sockets = nullObject();
      this.freeSockets = nullObject();
      // The idle connections went with the agent: their sockets close.
      for (const key of Object.keys(idle)) {
        for (const socket of idle[key]) {
          if (socket && typeof socket.destroy === 'function') socket.destroy();
        }
      }
    },
  });
  // The first socket of `table` under `key`, else under any key, that `pick` accepts; it
  // leaves the table when `take` is set.
  function findSocket(table, key, pick, take) {
    const names = [key, ...Object.keys(table).filter((name) => name !== key)];
    for (const name of names) {
      const list = table[name];
      const index = Array.isArray(list) ? list.findIndex(pick) : -1;
      if (index < 0) continue;
      const socket = list[index];
      if (take) {
        list.splice(index, 1);
        if (list.length === 0) delete table[name];
      }
      return socket;
    }
    return undefined;
  }

  // The native pool dropped an idle connection; the oldest idle facade of the origin
  // (or of the first origin that has one) goes with it, closing as an idle socket does.
  // Without one, it is the socket of a response the script has not seen end yet. One whose
  // peer ended it first ends ('end'), is ended by us ('finish'), then closes.
  defineHidden(Agent.prototype, '__nodecompatRetireIdleSocket', function __nodecompatRetireIdleSocket(key, peerEnded) {
    let socket = findSocket(this.freeSockets, key, Boolean, true);
    let request;
    if (socket === undefined) {
      socket = findSocket(this.sockets, key, (s) => isObject(s) && s.__nodeHttpFreePending === true, false);
      if (socket !== undefined) {
        delete socket.__nodeHttpFreePending;
        const response = socket.__nodeHttpResponse;
        if (isObject(response) && response.readableFlowing !== true) request = response.req;
      }
    }
    if (socket && typeof socket.destroy === 'function') {
      if (peerEnded === true && !socket.destroyed) {
        closeAfterPeerEnd(socket, request);
      } else {
        closeRequestWithSocket(request);
        socket.destroy();
      }
    }
    refresh(this);
  });

  // ---- ClientRequest ----

  // The options among request arguments: a URL object first is passed over when an options
  // object follows it; alone, it is the options.
  function findOptions(args) {
    for (let i = 0; i < args.length; i++) {
      const value = args[i];
      if (!isObject(value)) continue;
      if (i === 0 && typeof value.href === 'string' && isObject(args[1])) continue;
      return value;
    }
    return undefined;
  }

  function decorateRequest(request, args) {
    setPrototype(request, SharedClientRequestPrototype || ClientRequest.prototype);
    const options = findOptions(args);
    let agent;
    if (options && options.agent === false) {
      agent = undefined;
    } else if (options && options.agent) {
      agent = options.agent;
    } else {
      agent = globalAgent;
    }
    defineValue(shownValue, request, 'agent', agent);
    if (agent && typeof agent.addRequest === 'function') {
      const agentOptions = Object.assign({}, options || {});
      agentOptions.host = (options && (options.hostname ?? options.host)) ?? request.host;
      agentOptions.port = (options && options.port) ?? request.port;
      agentOptions.protocol = request.protocol;
      agent.addRequest(request, agentOptions);
    }
    return request;
  }

  function ClientRequest(...args) {
    return decorateRequest(nativeRequest(...args), args);
  }
  inheritClass(ClientRequest, OutgoingMessage, OutgoingMessage.prototype);

  function endRequest(request, chunk, encoding, callback) {
    // A body given whole to end goes out with Content-Length rather than chunked.
    defineValue(hiddenValue, request, '__nodeHttpEndChunk', chunk !== undefined && chunk !== null);
    Duplex.prototype.end.call(request, chunk, encoding);
    runAfterFinish(request, callback);
    return request;
  }

  defineMethods(ClientRequest.prototype, {
    // end(chunk, encoding, callback) takes a function in place of chunk or encoding; the
    // shifts are calls, as a server response's are: every request ends here.
    end(chunk, encoding, callback) {
      if (typeof chunk === 'function') return endRequest(this, null, null, chunk);
      if (typeof encoding === 'function') return endRequest(this, chunk, null, encoding);
      return endRequest(this, chunk, encoding, callback);
    },
    clearTimeout: unsupported('ClientRequest.clearTimeout'),
    onSocket: unsupported('ClientRequest.onSocket'),
    setNoDelay: unsupported('ClientRequest.setNoDelay'),
    setSocketKeepAlive: unsupported('ClientRequest.setSocketKeepAlive'),
    setTimeout: unsupported('ClientRequest.setTimeout'),
  });

  // ---- IncomingMessage ----

  // Marks a server request whose end waits for its reader (see __nodeHttpEndWhenRead): a
  // hidden field every message is made with, natively made ones too, since added to a
  // message that lacks it, it would give each request a shape of its own.
  const kHeldEnd = '__nodeHttpHeldEnd';

  function IncomingMessage(socket) {
    Duplex.call(this);
    this._read = function () {};
    this.socket = socket === undefined ? null : socket;
    this.connection = this.socket;
    this.httpVersion = null;
    this.httpVersionMajor = null;
    this.httpVersionMinor = null;
    this.headers = nullObject();
    this.headersDistinct = nullObject();
    this.trailers = nullObject();
    this.trailersDistinct = nullObject();
    this.rawHeaders = [];
    this.rawTrailers = [];
    this.complete = false;
    this.aborted = false;
    this.upgrade = false;
    defineHidden(this, kHeldEnd, false);
  }
  inheritClass(IncomingMessage, Duplex, Duplex.prototype);

  defineMethods(IncomingMessage.prototype, {
    setTimeout(msecs, callback) {
      const value = checkTimeout(msecs);
      if (typeof callback === 'function') this.once('timeout', callback);
      if (this.socket && typeof this.socket.setTimeout === 'function') this.socket.setTimeout(value);
      return this;
    },
  });
  // A server request the script has not started reading ends when it reads or resumes it,
  // or when its response finishes (which discards the body): an 'end' before that would tell
  // a reader that never came that it had read everything, and the request could then no
  // longer be aborted by a client that leaves while the response is being written.
  defineHidden(IncomingMessage.prototype, '__nodeHttpEndWhenRead', function __nodeHttpEndWhenRead() {
    if (this.readableFlowing !== true && this.readableLength === 0 && this.listenerCount('readable') === 0) {
      if (this[kHeldEnd] === false) this[kHeldEnd] = true;
      else defineHidden(this, kHeldEnd, true);
      return;
    }
    this.push(null);
  });
  function releaseHeldEnd(message) {
    if (message[kHeldEnd] !== true) return;
    message[kHeldEnd] = false;
    message.push(null);
  }
  defineMethods(IncomingMessage.prototype, {
    resume() {
      const result = Duplex.prototype.resume.call(this);
      releaseHeldEnd(this);
      return result;
    },
    read(n) {
      releaseHeldEnd(this);
      return Duplex.prototype.read.call(this, n);
    },
  });

  // A message its peer cut short (a hang-up mid-body, a broken head, a server gone mid-body):
  // what arrived before the cut still reaches a flowing reader; then it is marked aborted,
  // told so and closed. The error reaches it only when it listens for errors, so nothing a
  // peer sends or withholds can end the process.
  defineHidden(IncomingMessage.prototype, '__nodeHttpPeerAbort', function __nodeHttpPeerAbort(error) {
    if (this.destroyed) return;
    while (this.readableFlowing === true && this.readableLength > 0) {
      const chunk = this.read();
      if (chunk === null) break;
      this.emit('data', chunk);
    }
    if (this.destroyed) return;
    this.aborted = true;
    this.complete = false;
    this.emit('aborted');
    this.destroy(error !== undefined && this.listenerCount('error') > 0 ? error : undefined);
  });

  // A server request whose connection closed while its response was being written: aborted
  // once its socket has closed (the socket first ends as its connection did), not before.
  defineHidden(IncomingMessage.prototype, '__nodeHttpAbortWithSocket', function __nodeHttpAbortWithSocket(error) {
    const socket = this.socket;
    if (isObject(socket) && !socket.destroyed && typeof socket.once === 'function') {
      socket.once('close', () => this.__nodeHttpPeerAbort(error));
      return;
    }
    this.__nodeHttpPeerAbort(error);
  });

  // ---- ServerResponse ----

  function ServerResponse(request) {
    this.req = request;
    this.statusCode = 200;
  }
  inheritClass(ServerResponse, OutgoingMessage, OutgoingMessage.prototype);

  function endResponse(response, chunk, encoding, callback) {
    Duplex.prototype.end.call(response, chunk, encoding);
    runAfterFinish(response, callback);
    return response;
  }

  // A finished response no longer reaches the manager's record: it answers from the headers
  // it went out with (access loggers and metrics read them on 'finish').
  defineHidden(ServerResponse.prototype, '__nodeHttpKeepSentHeaders', function __nodeHttpKeepSentHeaders(headers, rawNames) {
    const key = (name) => String(name).toLowerCase();
    this.getHeader = (name) => (hasOwn(headers, key(name)) ? headers[key(name)] : undefined);
    this.hasHeader = (name) => hasOwn(headers, key(name));
    this.getHeaders = () => Object.assign({}, headers);
    this.getHeaderNames = () => Object.keys(headers);
    this.getRawHeaderNames = () => rawNames.slice();
  });

  const responseStubs = {};
  for (const name of ['assignSocket', 'detachSocket', 'writeContinue', 'writeEarlyHints', 'writeHead', 'writeHeader',
    'writeProcessing']) {
    responseStubs[name] = unsupported(`ServerResponse.${name}`);
  }
  defineMethods(ServerResponse.prototype, {
    // A function in place of chunk or encoding shifts as calls: every response ends here,
    // and a list to take apart again costs more than the rest of this method.
    end(chunk, encoding, callback) {
      if (typeof chunk === 'function') return endResponse(this, null, null, chunk);
      if (typeof encoding === 'function') return endResponse(this, chunk, null, encoding);
      return endResponse(this, chunk, encoding, callback);
    },
    ...responseStubs,
  });

  // ---- Server ----

  function Server(...args) {
    return setPrototype(nativeCreateServer(...args), Server.prototype);
  }
  inheritClass(Server, NetServer, NetServer.prototype);

  const serverStubs = {};
  for (const name of ['address', 'close', 'closeAllConnections', 'closeIdleConnections', 'getConnections', 'listen',
    'ref', 'setTimeout', 'unref']) {
    serverStubs[name] = unsupported(`Server.${name}`);
  }
  defineMethods(Server.prototype, serverStubs);

  // ---- Module functions ----

  function request(...args) {
    return new ClientRequest(...args);
  }

  function get(...args) {
    return decorateRequest(nativeGet(...args), args);
  }

  function createServer(...args) {
    return new Server(...args);
  }

  const globalAgent = new Agent({ keepAlive: true, scheduling: 'lifo', timeout: 5000 }, defaultAgent());

  return {
    Agent,
    ClientRequest,
    IncomingMessage,
    OutgoingMessage,
    Server,
    ServerResponse,
    request,
    get,
    createServer,
    globalAgent,
  };
})();
