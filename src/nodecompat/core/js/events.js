// The `events` builtin: Node's EventEmitter. Called once per context with the emitter
// natives {kCapture, notReady, ready, listenerOf, defineListener, makeEmit, defer} and the queue
// class; returns the class.
(function (natives, Fifo) {
  'use strict';

  // The natives answer the common case without running script: `ready(target)` is true
  // when `init(target)` would change nothing, `listenerOf(target, type)` is what `emit`
  // finds under a string or symbol type other than "error" of a ready emitter (and
  // `notReady` for anything else), `defineListener` gives a once wrapper its `listener`, and
  // `makeEmit(emit, captureRejection)` makes the emit emitters have: one listener or none
  // is called natively with the arguments as they came, the rest is this script's `emit`.
  // `keepCaptureDefault` tells the natives the capture default, for emitters native code
  // renews (see renew_emitter).
  const { kCapture, notReady, ready, listenerOf, defineListener, makeEmit, defer, keepCaptureDefault } = natives;
  const errorMonitor = Symbol('events.errorMonitor');
  const captureRejectionSymbol = Symbol.for('nodejs.rejection');
  let defaultMaxListeners = 10;
  let defaultCaptureRejections = false;

  function codedError(Ctor, code, message) {
    const err = new Ctor(message);
    err.code = code;
    return err;
  }

  function validateListener(listener) {
    if (typeof listener !== 'function') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "listener" argument must be of type function.');
    }
  }

  function validateMaxListeners(n) {
    if (typeof n !== 'number') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "n" argument must be of type number.');
    }
    if (!Number.isFinite(n) || n < 0 || Math.floor(n) !== n) {
      throw codedError(RangeError, 'ERR_OUT_OF_RANGE',
        'The value of "n" is out of range. It must be a non-negative integer.');
    }
  }

  // A string is its own key: only other values go through String().
  function eventKey(type) {
    return typeof type === 'string' || typeof type === 'symbol' ? type : String(type);
  }

  function defineHidden(target, name, value) {
    Object.defineProperty(target, name, { value, writable: true, configurable: true, enumerable: false });
  }

  // Called directly rather than through `hasOwnProperty.call`: `init` runs on every emit.
  const hasOwn = Object.hasOwn;

  function init(target, options) {
    const events = target._events;
    if (events === undefined || events === null || typeof events !== 'object' || !hasOwn(target, '_events')) {
      target._events = Object.create(null);
      target._eventsCount = 0;
      target._maxListeners = undefined;
      target[kCapture] = options && hasOwn(options, 'captureRejections')
        ? Boolean(options.captureRejections) : defaultCaptureRejections;
      return target;
    }
    if (typeof target._eventsCount !== 'number') target._eventsCount = Reflect.ownKeys(events).length;
    if (!('_maxListeners' in target)) target._maxListeners = undefined;
    if (target[kCapture] === undefined) target[kCapture] = defaultCaptureRejections;
    return target;
  }

  function EventEmitter(options) {
    if (this === undefined || this === globalThis) {
      return new EventEmitter(options);
    }
    this._events = undefined;
    init(this, options);
  }

  // A listener's result matters only when it is a thenable on a capturing emitter; the
  // caller tests the cheap half (a result at all) before calling this.
  function captureRejection(emitter, result, type, args) {
    if (emitter[kCapture] && typeof result.then === 'function') {
      result.then(undefined, (err) => {
        defer(() => {
          const handler = emitter[captureRejectionSymbol];
          if (typeof handler === 'function') handler.call(emitter, err, type, ...args);
          else emitter.emit('error', err);
        });
      });
    }
  }

  function invoke(emitter, listener, type, args) {
    const result = listener.apply(emitter, args);
    if (result !== undefined && result !== null) captureRejection(emitter, result, type, args);
    return result;
  }

  // Each listener is called here rather than through `invoke`: a call less per listener.
  function callAll(emitter, handler, type, args) {
    if (typeof handler === 'function') {
      invoke(emitter, handler, type, args);
    } else {
      const copy = handler.slice();
      for (let i = 0; i < copy.length; i++) {
        const result = copy[i].apply(emitter, args);
        if (result !== undefined && result !== null) captureRejection(emitter, result, type, args);
      }
    }
  }

  function unwrapped(listener) {
    return typeof listener.listener === 'function' ? listener.listener : listener;
  }

  function addListener(target, type, listener, prepend) {
    validateListener(listener);
    if (!ready(target)) init(target);
    const key = eventKey(type);
    const events = target._events;
    if (key !== 'newListener' && events.newListener !== undefined) {
      target.emit('newListener', key, unwrapped(listener));
    }
    const existing = target._events[key];
    if (existing === undefined) {
      target._events[key] = listener;
      target._eventsCount++;
    } else if (typeof existing === 'function') {
      target._events[key] = prepend ? [listener, existing] : [existing, listener];
    } else if (prepend) {
      existing.unshift(listener);
    } else {
      existing.push(listener);
    }
    return target;
  }

  function onceWrapper(target, type, listener) {
    let fired = false;
    const wrapper = function wrapper(...args) {
      if (fired) return undefined;
      fired = true;
      target.removeListener(type, wrapper);
      return listener.apply(this, args);
    };
    defineListener(wrapper, listener);
    return wrapper;
  }

  const proto = EventEmitter.prototype;
  const methods = {
    setMaxListeners(n) {
      validateMaxListeners(n);
      this._maxListeners = n;
      return this;
    },
    getMaxListeners() {
      return this._maxListeners === undefined ? defaultMaxListeners : this._maxListeners;
    },
    emit(type, ...args) {
      let handler = listenerOf(this, type);
      let key = type;
      if (handler === notReady) {
        init(this);
        key = typeof type === 'string' ? type : eventKey(type);
        const events = this._events;
        if (key === 'error') {
          if (events[errorMonitor] !== undefined) callAll(this, events[errorMonitor], errorMonitor, args);
          const listeners = events[key];
          if (listeners === undefined) {
            const er = args[0];
            if (er instanceof Error) throw er;
            let message = 'Unhandled error.';
            if (er !== undefined) message += ' (' + String(er) + ')';
            const err = codedError(Error, 'ERR_UNHANDLED_ERROR', message);
            err.context = er;
            throw err;
          }
          callAll(this, listeners, key, args);
          return true;
        }
        handler = events[key];
      }
      if (handler === undefined) return false;
      // One listener is the common case: called here, without the helpers' two calls.
      if (typeof handler === 'function') {
        const result = handler.apply(this, args);
        if (result !== undefined && result !== null) captureRejection(this, result, key, args);
      } else {
        callAll(this, handler, key, args);
      }
      return true;
    },
    on(type, listener) {
      return addListener(this, type, listener, false);
    },
    prependListener(type, listener) {
      return addListener(this, type, listener, true);
    },
    once(type, listener) {
      validateListener(listener);
      const wrapper = onceWrapper(this, type, listener);
      return this.on(type, wrapper);
    },
    prependOnceListener(type, listener) {
      validateListener(listener);
      const wrapper = onceWrapper(this, type, listener);
      return this.prependListener(type, wrapper);
    },
    removeListener(type, listener) {
      validateListener(listener);
      if (!ready(this)) init(this);
      const key = eventKey(type);
      const events = this._events;
      const list = events[key];
      if (list === undefined) return this;
      let removed;
      if (list === listener || list.listener === listener) {
        removed = list;
        delete events[key];
        this._eventsCount--;
      } else if (typeof list !== 'function') {
        for (let i = list.length - 1; i >= 0; i--) {
          if (list[i] === listener || list[i].listener === listener) {
            removed = list[i];
            list.splice(i, 1);
            break;
          }
        }
        if (removed === undefined) return this;
        if (list.length === 1) events[key] = list[0];
        else if (list.length === 0) {
          delete events[key];
          this._eventsCount--;
        }
      } else {
        return this;
      }
      if (key !== 'removeListener' && events.removeListener !== undefined) {
        this.emit('removeListener', key, unwrapped(removed));
      }
      return this;
    },
    removeAllListeners(type) {
      if (!ready(this)) init(this);
      const events = this._events;
      if (type !== undefined) {
        const key = eventKey(type);
        const list = events[key];
        if (list === undefined) return this;
        if (key !== 'removeListener' && events.removeListener !== undefined) {
          const copy = typeof list === 'function' ? [list] : list.slice();
          for (let i = copy.length - 1; i >= 0; i--) this.removeListener(key, copy[i]);
        } else {
          delete events[key];
          this._eventsCount--;
        }
        return this;
      }
      if (events.removeListener !== undefined) {
        for (const key of Reflect.ownKeys(events)) {
          if (key !== 'removeListener') this.removeAllListeners(key);
        }
        this.removeAllListeners('removeListener');
        return this;
      }
      this._events = Object.create(null);
      this._eventsCount = 0;
      return this;
    },
    rawListeners(type) {
      if (!ready(this)) init(this);
      const list = this._events[eventKey(type)];
      if (list === undefined) return [];
      return typeof list === 'function' ? [list] : list.slice();
    },
    listeners(type) {
      return this.rawListeners(type).map(unwrapped);
    },
    // Counted where the listeners are: a copy of the list per question would be an
    // allocation for every stream that asks whether anyone listens.
    listenerCount(type, listener) {
      if (!ready(this)) init(this);
      const list = this._events[eventKey(type)];
      if (listener === undefined) return list === undefined ? 0 : typeof list === 'function' ? 1 : list.length;
      validateListener(listener);
      if (list === undefined) return 0;
      if (typeof list === 'function') return list === listener || list.listener === listener ? 1 : 0;
      let count = 0;
      for (let i = 0; i < list.length; i++) {
        if (list[i] === listener || list[i].listener === listener) count++;
      }
      return count;
    },
    eventNames() {
      if (!ready(this)) init(this);
      return Reflect.ownKeys(this._events);
    },
  };
  methods.addListener = methods.on;
  methods.off = methods.removeListener;
  methods.emit = makeEmit(methods.emit, captureRejection);
  // Enumerable and in Node's order: packages copy an emitter's methods by enumeration.
  const methodOrder = ['setMaxListeners', 'getMaxListeners', 'emit', 'addListener', 'on', 'prependListener', 'once',
    'prependOnceListener', 'removeListener', 'off', 'removeAllListeners', 'listeners', 'rawListeners',
    'listenerCount', 'eventNames'];
  for (const name of methodOrder) {
    Object.defineProperty(proto, name, { value: methods[name], writable: true, configurable: true, enumerable: true });
  }

  function abortError() {
    const err = codedError(Error, 'ABORT_ERR', 'The operation was aborted');
    err.name = 'AbortError';
    return err;
  }

  function emitterError() {
    return codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "emitter" argument must be an EventEmitter.');
  }

  function addAbortListener(signal, listener) {
    validateListener(listener);
    if (signal === null || typeof signal !== 'object' || typeof signal.addEventListener !== 'function') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "signal" argument must be an AbortSignal.');
    }
    let done = false;
    const once = function (...args) {
      if (done) return;
      done = true;
      listener.apply(this, args);
    };
    if (signal.aborted) {
      defer(() => once.call(signal));
    } else {
      signal.addEventListener('abort', once, { once: true });
    }
    const dispose = function () {
      done = true;
      if (typeof signal.removeEventListener === 'function') signal.removeEventListener('abort', once);
    };
    const disposable = { dispose };
    if (typeof Symbol.dispose === 'symbol') disposable[Symbol.dispose] = dispose;
    return disposable;
  }

  function once(emitter, type, options) {
    return new Promise((resolve, reject) => {
      const signal = options ? options.signal : undefined;
      if (signal && signal.aborted) {
        reject(abortError());
        return;
      }
      if (emitter === null || typeof emitter !== 'object' || typeof emitter.once !== 'function') {
        reject(emitterError());
        return;
      }
      let abortRegistration;
      const cleanup = () => {
        if (errorListener) emitter.removeListener('error', errorListener);
        emitter.removeListener(type, eventListener);
        if (abortRegistration) abortRegistration.dispose();
      };
      const eventListener = (...args) => {
        cleanup();
        resolve(args);
      };
      const errorListener = type === 'error' ? undefined : (err) => {
        cleanup();
        reject(err);
      };
      emitter.once(type, eventListener);
      if (errorListener) emitter.once('error', errorListener);
      if (signal) {
        abortRegistration = addAbortListener(signal, () => {
          cleanup();
          reject(abortError());
        });
      }
    });
  }

  // A queue of events taken from the front is cut down once this many are taken and they
  // are at least half of it (as a Fifo is).
  const kCompactAt = 1024;

  // In an events.on queue, marks the next entry as a whole arguments array.
  const kArgsFollow = Object.freeze({});

  function on(emitter, type, options) {
    if (emitter === null || typeof emitter !== 'object' || typeof emitter.on !== 'function') throw emitterError();
    const signal = options ? options.signal : undefined;
    if (signal && signal.aborted) throw abortError();
    // The events not yet taken: items[head] onwards. The iterator's own queue rather than a
    // Fifo, so that an event queued and taken costs no method call on either side; it is cut
    // down the way a Fifo is, so a long backlog costs a constant amount per event.
    let items = [];
    let head = 0;
    const waiting = new Fifo();
    let error = null;
    let finished = false;
    const closeNames = options && Array.isArray(options.close) ? options.close : [];

    // A burst of events finds nobody waiting: the length test spares each a call. A queued
    // event of one argument keeps that argument alone, and next() makes the array it hands
    // out as it takes it: a long backlog then holds no object the arguments did not bring,
    // and each array lives only while it is still in the cache. Other counts queue their
    // array behind kArgsFollow.
    const eventHandler = (...args) => {
      if (waiting.length > 0) {
        waiting.shift().resolve({ value: args, done: false });
      } else if (args.length === 1) {
        items[items.length] = args[0];
      } else {
        items[items.length] = kArgsFollow;
        items[items.length] = args;
      }
    };
    const errorHandler = (err) => {
      error = err;
      finish();
    };
    const closeHandler = () => finish();
    // An abort ends the iteration as an error would: the events already queued are still
    // read, then next() rejects with the AbortError.
    const abortRegistration = signal ? addAbortListener(signal, () => errorHandler(abortError())) : undefined;

    function finish() {
      if (finished) return;
      finished = true;
      emitter.removeListener(type, eventHandler);
      if (type !== 'error') emitter.removeListener('error', errorHandler);
      for (const name of closeNames) emitter.removeListener(name, closeHandler);
      if (abortRegistration) abortRegistration.dispose();
      // An error goes to one caller only: the first waiting one, else the next to ask;
      // every other caller is told the iteration is over.
      while (waiting.length) {
        const w = waiting.shift();
        if (error) {
          const e = error;
          error = null;
          w.reject(e);
        } else {
          w.resolve({ value: undefined, done: true });
        }
      }
    }

    emitter.on(type, eventHandler);
    if (type !== 'error') emitter.on('error', errorHandler);
    for (const name of closeNames) emitter.on(name, closeHandler);

    const iterator = {
      next() {
        if (head < items.length) {
          let value = items[head];
          items[head++] = undefined;
          if (value === kArgsFollow) {
            value = items[head];
            items[head++] = undefined;
          } else {
            value = [value];
          }
          if (head === items.length) {
            items.length = 0;
            head = 0;
          } else if (head >= kCompactAt && head >= items.length - head) {
            items = items.slice(head);
            head = 0;
          }
          return Promise.resolve({ value, done: false });
        }
        if (finished) {
          if (error) {
            const e = error;
            error = null;
            return Promise.reject(e);
          }
          return Promise.resolve({ value: undefined, done: true });
        }
        return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
      },
      return() {
        finish();
        return Promise.resolve({ value: undefined, done: true });
      },
      throw(err) {
        error = err;
        finish();
        return Promise.reject(err);
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
    return iterator;
  }

  EventEmitter.EventEmitter = EventEmitter;
  EventEmitter.init = function (target, options) {
    if (target === null || (typeof target !== 'object' && typeof target !== 'function')) {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "target" argument must be an object.');
    }
    return init(target, options);
  };
  EventEmitter.once = once;
  EventEmitter.on = on;
  EventEmitter.addAbortListener = addAbortListener;
  EventEmitter.getEventListeners = function (emitter, type) {
    return emitter && typeof emitter.listeners === 'function' ? emitter.listeners(type) : [];
  };
  EventEmitter.getMaxListeners = function (emitter) {
    if (!emitter || typeof emitter.getMaxListeners !== 'function') throw emitterError();
    return emitter.getMaxListeners();
  };
  EventEmitter.setMaxListeners = function (n, ...targets) {
    validateMaxListeners(n);
    if (targets.length === 0) {
      defaultMaxListeners = n;
      return;
    }
    for (const t of targets) {
      if (!t || typeof t.setMaxListeners !== 'function') {
        throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "eventTargets" argument must contain EventEmitters.');
      }
      t.setMaxListeners(n);
    }
  };
  EventEmitter.listenerCount = function (emitter, type) {
    return emitter.listenerCount(type);
  };
  EventEmitter.errorMonitor = errorMonitor;
  EventEmitter.captureRejectionSymbol = captureRejectionSymbol;
  EventEmitter.usingDomains = false;
  Object.defineProperty(EventEmitter, 'defaultMaxListeners', {
    enumerable: true,
    configurable: true,
    get() {
      return defaultMaxListeners;
    },
    set(n) {
      validateMaxListeners(n);
      defaultMaxListeners = n;
    },
  });
  Object.defineProperty(EventEmitter, 'captureRejections', {
    enumerable: true,
    configurable: true,
    get() {
      return defaultCaptureRejections;
    },
    set(value) {
      if (typeof value !== 'boolean') {
        throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE',
          'The "EventEmitter.captureRejections" property must be of type boolean.');
      }
      defaultCaptureRejections = value;
      keepCaptureDefault(value);
    },
  });

  function EventEmitterAsyncResource(options) {
    if (this === undefined || this === globalThis) {
      return new EventEmitterAsyncResource(options);
    }
    EventEmitter.call(this, options);
    this.asyncResource = { emitDestroy() {} };
  }
  Object.setPrototypeOf(EventEmitterAsyncResource.prototype, EventEmitter.prototype);
  Object.setPrototypeOf(EventEmitterAsyncResource, EventEmitter);
  defineHidden(EventEmitterAsyncResource.prototype, 'emitDestroy', function () {
    this.asyncResource.emitDestroy();
  });
  EventEmitter.EventEmitterAsyncResource = EventEmitterAsyncResource;

  return EventEmitter;
});
