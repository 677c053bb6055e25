// The promise timers over a timers source ({setTimeout, clearTimeout, setImmediate,
// clearImmediate, setInterval, clearInterval} and the queue class; also defines
// AbortController and AbortSignal on the global object when the engine has none.
(function (timers, Fifo) {
  'use strict';

  if (typeof globalThis.AbortController !== 'function') {
    class AbortSignal {
      constructor() {
        this.aborted = false;
        this.reason = undefined;
        this.onabort = null;
        this._listeners = new Set();
      }
      addEventListener(type, listener) {
        if (type === 'abort' && typeof listener === 'function') this._listeners.add(listener);
      }
      removeEventListener(type, listener) {
        if (type === 'abort') this._listeners.delete(listener);
      }
      dispatchEvent(event) {
        if (event && event.type === 'abort') {
          if (typeof this.onabort === 'function') this.onabort.call(this, event);
          for (const listener of [...this._listeners]) listener.call(this, event);
        }
        return true;
      }
      throwIfAborted() {
        if (this.aborted) throw this.reason;
      }
      static abort(reason) {
        const signal = new AbortSignal();
        signal.aborted = true;
        signal.reason = reason;
        return signal;
      }
      static timeout(delay) {
        const controller = new AbortController();
        const handle = timers.setTimeout(() => {
          controller.abort(new Error('The operation was aborted due to timeout'));
        }, delay);
        if (handle && typeof handle.unref === 'function') handle.unref();
        return controller.signal;
      }
      static any(signals) {
        const controller = new AbortController();
        for (const s of signals) {
          if (s.aborted) {
            controller.abort(s.reason);
            return controller.signal;
          }
        }
        for (const s of signals) s.addEventListener('abort', () => controller.abort(s.reason));
        return controller.signal;
      }
    }
    class AbortController {
      constructor() {
        this.signal = new AbortSignal();
      }
      abort(reason) {
        const signal = this.signal;
        if (signal.aborted) return;
        if (reason === undefined) {
          reason = new Error('This operation was aborted');
          reason.name = 'AbortError';
        }
        signal.aborted = true;
        signal.reason = reason;
        signal.dispatchEvent({ type: 'abort', target: signal });
      }
    }
    // Enumerable as in Node.js (class syntax hides it).
    Object.defineProperty(AbortController.prototype, 'abort', { enumerable: true });
    for (const [name, value] of [['AbortSignal', AbortSignal], ['AbortController', AbortController]]) {
      Object.defineProperty(globalThis, name, { value, writable: true, configurable: true, enumerable: false });
    }
  }

  function abortError(signal) {
    const err = new Error(signal.reason !== undefined ? String(signal.reason) : 'The operation was aborted');
    err.name = 'AbortError';
    err.code = 'ABORT_ERR';
    return err;
  }

  function schedule(start, clear, value, options) {
    const signal = options && options.signal;
    if (signal && signal.aborted) return Promise.reject(abortError(signal));
    return new Promise((resolve, reject) => {
      let onAbort = null;
      const handle = start(() => {
        if (onAbort) signal.removeEventListener('abort', onAbort);
        resolve(value);
      });
      if (options && options.ref === false && handle && typeof handle.unref === 'function') handle.unref();
      if (signal && typeof signal.addEventListener === 'function') {
        onAbort = () => {
          clear(handle);
          reject(abortError(signal));
        };
        signal.addEventListener('abort', onAbort, { once: true });
      }
    });
  }

  function setTimeout(delay = 1, value, options) {
    return schedule((fn) => timers.setTimeout(fn, delay), (h) => timers.clearTimeout(h), value, options);
  }

  function setImmediate(value, options) {
    return schedule((fn) => timers.setImmediate(fn), (h) => timers.clearImmediate(h), value, options);
  }

  async function* setInterval(delay = 1, value, options) {
    const signal = options && options.signal;
    if (signal && signal.aborted) throw abortError(signal);
    const queue = new Fifo();
    let wake = null;
    const notify = () => {
      if (wake) {
        const w = wake;
        wake = null;
        w();
      }
    };
    const handle = timers.setInterval(() => {
      queue.push(value);
      notify();
    }, delay);
    if (options && options.ref === false && handle && typeof handle.unref === 'function') handle.unref();
    const onAbort = () => notify();
    if (signal && typeof signal.addEventListener === 'function') signal.addEventListener('abort', onAbort);
    try {
      for (;;) {
        if (signal && signal.aborted) throw abortError(signal);
        if (queue.length === 0) {
          await new Promise((resolve) => {
            wake = resolve;
          });
        }
        if (signal && signal.aborted) throw abortError(signal);
        while (queue.length > 0) yield queue.shift();
      }
    } finally {
      timers.clearInterval(handle);
      if (signal && typeof signal.removeEventListener === 'function') signal.removeEventListener('abort', onAbort);
    }
  }

  const scheduler = {
    wait: (delay, options) => setTimeout(delay, undefined, options),
    yield: () => setImmediate(),
  };

  return { setTimeout, setImmediate, setInterval, scheduler };
});
