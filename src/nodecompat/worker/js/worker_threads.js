// The script classes of worker_threads over the module's natives. Evaluated once per
// module build; the completion value is the function that builds them.
(function (native, EventEmitter) {
  'use strict';

  function inherit(derived, base) {
    Object.setPrototypeOf(derived.prototype, base.prototype);
    Object.setPrototypeOf(derived, base);
    Object.defineProperty(derived.prototype, 'constructor', {
      value: derived, writable: true, configurable: true, enumerable: false,
    });
  }

  function Worker(entry, options) {
    if (!new.target) return new Worker(entry, options);
    const worker = native.createWorker(entry, options || {});
    Object.setPrototypeOf(worker, Worker.prototype);
    const limits = options && options.resourceLimits;
    worker.resourceLimits = Object.freeze(limits ? Object.assign({}, limits) : {});
    worker.performance = Object.freeze({
      eventLoopUtilization() { return { idle: 0, active: 0, utilization: 0 }; },
    });
    worker.getHeapSnapshot = function () {
      const error = new Error('QuickJS heap snapshots are not supported');
      error.code = 'ERR_NOT_SUPPORTED';
      return Promise.reject(error);
    };
    return worker;
  }
  inherit(Worker, EventEmitter);

  function MessagePort() {
    throw new TypeError('Illegal constructor');
  }
  inherit(MessagePort, EventEmitter);
  MessagePort.prototype.postMessage = function (value, transferList) {
    return native.postPort(this, value, transferList);
  };
  MessagePort.prototype.start = function () {};
  MessagePort.prototype.close = function () { native.closePort(this); };
  MessagePort.prototype.ref = function () { native.refPort(this); return this; };
  MessagePort.prototype.unref = function () { native.unrefPort(this); return this; };
  MessagePort.prototype.hasRef = function () { return native.hasRefPort(this); };

  // A port holds its context alive while something listens for its messages (a 'message'
  // listener or an onmessage handler), or after an explicit ref(): it starts unreferenced,
  // the first receiver references it and the last one to go unreferences it again.
  const onmessageSlot = Symbol('onmessage');
  function receiverCount(port) {
    return port.listenerCount('message') + (typeof port[onmessageSlot] === 'function' ? 1 : 0);
  }
  function followReceivers(port, change) {
    const before = receiverCount(port);
    const result = change();
    const after = receiverCount(port);
    if (before === 0 && after > 0) native.refPort(port);
    else if (before > 0 && after === 0) native.unrefPort(port);
    return result;
  }
  for (const name of ['addListener', 'on', 'prependListener', 'removeListener', 'off', 'removeAllListeners']) {
    const base = EventEmitter.prototype[name];
    Object.defineProperty(MessagePort.prototype, name, {
      value: function (...args) { return followReceivers(this, () => base.apply(this, args)); },
      writable: true, configurable: true, enumerable: false,
    });
  }
  Object.defineProperty(MessagePort.prototype, 'onmessage', {
    get() { return this[onmessageSlot]; },
    set(handler) { followReceivers(this, () => { this[onmessageSlot] = handler; }); },
    configurable: true, enumerable: false,
  });

  function MessageChannel() {
    if (!new.target) return new MessageChannel();
    const pair = native.createMessageChannel();
    const port1 = pair.port1;
    const port2 = pair.port2;
    Object.setPrototypeOf(port1, MessagePort.prototype);
    Object.setPrototypeOf(port2, MessagePort.prototype);
    this.port1 = port1;
    this.port2 = port2;
  }

  function BroadcastChannel(name) {
    if (!new.target) return new BroadcastChannel(name);
    const channel = native.createBroadcast(String(name));
    Object.setPrototypeOf(channel, BroadcastChannel.prototype);
    return channel;
  }
  inherit(BroadcastChannel, EventEmitter);
  BroadcastChannel.prototype.postMessage = function (value) {
    return native.postBroadcast(this.__nodeBroadcastChannelId, value);
  };
  BroadcastChannel.prototype.close = function () { native.closeBroadcast(this.__nodeBroadcastChannelId); };
  BroadcastChannel.prototype.ref = function () { native.refBroadcast(this.__nodeBroadcastChannelId); return this; };
  BroadcastChannel.prototype.unref = function () {
    native.unrefBroadcast(this.__nodeBroadcastChannelId);
    return this;
  };
  BroadcastChannel.prototype.hasRef = function () { return native.hasRefBroadcast(this.__nodeBroadcastChannelId); };
  BroadcastChannel.prototype.addEventListener = function (type, listener) { this.on(type, listener); };
  BroadcastChannel.prototype.removeEventListener = function (type, listener) { this.removeListener(type, listener); };

  return { Worker, MessagePort, MessageChannel, BroadcastChannel };
})
