// stream/web: compact readable, writable and transform streams with their readers,
// writers, controllers and the two queuing strategies. Called with no argument of its own
// and the queue class.
(function (none, Fifo) {
  'use strict';

  const kState = Symbol('state');

  class ReadableStreamDefaultController {
    constructor(state) {
      this[kState] = state;
    }
    get desiredSize() {
      return 1 - this[kState].queue.length;
    }
    enqueue(chunk) {
      const s = this[kState];
      if (s.state !== 'readable') throw new TypeError('ReadableStream is not readable');
      if (s.reads.length > 0) s.reads.shift().resolve({ value: chunk, done: false });
      else s.queue.push(chunk);
    }
    close() {
      const s = this[kState];
      if (s.state !== 'readable') return;
      s.state = 'closed';
      for (const r of s.reads.takeAll()) r.resolve({ value: undefined, done: true });
    }
    error(e) {
      errorReadable(this[kState], e);
    }
  }

  function errorReadable(s, e) {
    if (s.state !== 'readable') return;
    s.state = 'errored';
    s.error = e;
    for (const r of s.reads.takeAll()) r.reject(e);
  }

  function pull(s) {
    if (s.state !== 'readable' || !s.source || typeof s.source.pull !== 'function') return Promise.resolve();
    if (s.pulling) return s.pulling;
    s.pulling = Promise.resolve()
      .then(() => s.source.pull(s.controller))
      .then(
        () => {
          s.pulling = null;
          // A read that arrived while this pull ran is still waiting: pull for it.
          if (s.reads.length > 0) pull(s);
        },
        (e) => {
          s.pulling = null;
          errorReadable(s, e);
        });
    return s.pulling;
  }

  class ReadableStream {
    constructor(source = {}) {
      const s = { state: 'readable', error: undefined, queue: new Fifo(), reads: new Fifo(), reader: null, pulling: null,
                  controller: null, source };
      this[kState] = s;
      s.controller = new ReadableStreamDefaultController(s);
      let started;
      try {
        started = Promise.resolve(typeof source.start === 'function' ? source.start(s.controller) : undefined);
      } catch (e) {
        started = Promise.reject(e);
      }
      started.then(() => pull(s), (e) => errorReadable(s, e));
    }
    get locked() {
      return this[kState].reader !== null;
    }
    getReader() {
      return new ReadableStreamDefaultReader(this);
    }
    async cancel(reason) {
      const s = this[kState];
      if (s.state === 'closed') return;
      s.controller.close();
      s.queue.takeAll();
      if (s.source && typeof s.source.cancel === 'function') await s.source.cancel(reason);
    }
    async pipeTo(destination, options = {}) {
      const reader = this.getReader();
      const writer = destination.getWriter();
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          await writer.write(value);
        }
        if (!options.preventClose) await writer.close();
      } catch (e) {
        if (!options.preventAbort) await writer.abort(e).catch(() => {});
        throw e;
      } finally {
        reader.releaseLock();
        writer.releaseLock();
      }
    }
    pipeThrough(transform, options) {
      this.pipeTo(transform.writable, options).catch(() => {});
      return transform.readable;
    }
    tee() {
      const reader = this.getReader();
      let c1;
      let c2;
      const a = new ReadableStream({ start(c) { c1 = c; } });
      const b = new ReadableStream({ start(c) { c2 = c; } });
      (async () => {
        await Promise.resolve();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          c1.enqueue(value);
          c2.enqueue(value);
        }
        c1.close();
        c2.close();
      })().catch((e) => {
        c1.error(e);
        c2.error(e);
      });
      return [a, b];
    }
    values(options = {}) {
      const reader = this.getReader();
      const stream = this;
      return {
        next: () => reader.read(),
        async return(value) {
          if (!options.preventCancel) await stream.cancel();
          reader.releaseLock();
          return { value, done: true };
        },
        [Symbol.asyncIterator]() {
          return this;
        },
      };
    }
    [Symbol.asyncIterator](options) {
      return this.values(options);
    }
    static from(iterable) {
      const it = typeof iterable[Symbol.asyncIterator] === 'function'
        ? iterable[Symbol.asyncIterator]()
        : iterable[Symbol.iterator]();
      return new ReadableStream({
        async pull(controller) {
          const { value, done } = await it.next();
          if (done) controller.close();
          else controller.enqueue(value);
        },
      });
    }
  }

  class ReadableStreamDefaultReader {
    constructor(stream) {
      const s = stream[kState];
      if (s.reader !== null) throw new TypeError('ReadableStream is locked');
      s.reader = this;
      this[kState] = s;
      this._released = false;
      if (s.state === 'closed') this.closed = Promise.resolve();
      else if (s.state === 'errored') this.closed = Promise.reject(s.error);
      else this.closed = new Promise(() => {});
      this.closed.catch(() => {});
    }
    read() {
      if (this._released) return Promise.reject(new TypeError('Reader has been released'));
      const s = this[kState];
      if (s.queue.length > 0) return Promise.resolve({ value: s.queue.shift(), done: false });
      if (s.state === 'closed') return Promise.resolve({ value: undefined, done: true });
      if (s.state === 'errored') return Promise.reject(s.error);
      const p = new Promise((resolve, reject) => s.reads.push({ resolve, reject }));
      pull(s);
      return p;
    }
    cancel(reason) {
      const s = this[kState];
      if (s.state === 'closed') return Promise.resolve();
      s.controller.close();
      s.queue.takeAll();
      return Promise.resolve(s.source && typeof s.source.cancel === 'function' ? s.source.cancel(reason) : undefined);
    }
    releaseLock() {
      if (this._released) return;
      this._released = true;
      this[kState].reader = null;
    }
  }

  class WritableStreamDefaultController {
    constructor(state) {
      this[kState] = state;
    }
    error(e) {
      const s = this[kState];
      if (s.state !== 'writable') return;
      s.state = 'errored';
      s.error = e;
      s.rejectClosed(e);
    }
    get signal() {
      return undefined;
    }
  }

  class WritableStream {
    constructor(sink = {}) {
      const s = { state: 'writable', error: undefined, writer: null, controller: null, sink };
      this[kState] = s;
      s.closed = new Promise((resolve, reject) => {
        s.resolveClosed = resolve;
        s.rejectClosed = reject;
      });
      s.closed.catch(() => {});
      s.controller = new WritableStreamDefaultController(s);
      try {
        s.start = Promise.resolve(typeof sink.start === 'function' ? sink.start(s.controller) : undefined);
      } catch (e) {
        s.start = Promise.reject(e);
      }
      s.start.catch(() => {});
    }
    get locked() {
      return this[kState].writer !== null;
    }
    getWriter() {
      return new WritableStreamDefaultWriter(this);
    }
    close() {
      return closeWritable(this[kState]);
    }
    abort(reason) {
      return abortWritable(this[kState], reason);
    }
  }

  async function writeWritable(s, chunk) {
    await s.start;
    if (s.state !== 'writable') {
      throw s.error !== undefined ? s.error : new TypeError('WritableStream is not writable');
    }
    if (typeof s.sink.write === 'function') await s.sink.write(chunk, s.controller);
  }
  async function closeWritable(s) {
    await s.start;
    if (s.state !== 'writable') return;
    if (typeof s.sink.close === 'function') await s.sink.close();
    s.state = 'closed';
    s.resolveClosed();
  }
  async function abortWritable(s, reason) {
    if (s.state !== 'writable') return;
    if (typeof s.sink.abort === 'function') await s.sink.abort(reason);
    s.state = 'errored';
    s.error = reason;
    s.rejectClosed(reason);
  }

  class WritableStreamDefaultWriter {
    constructor(stream) {
      const s = stream[kState];
      if (s.writer !== null) throw new TypeError('WritableStream is locked');
      s.writer = this;
      this[kState] = s;
    }
    get ready() {
      return Promise.resolve();
    }
    get closed() {
      return this[kState].closed;
    }
    get desiredSize() {
      return 1;
    }
    write(chunk) {
      return writeWritable(this[kState], chunk);
    }
    close() {
      return closeWritable(this[kState]);
    }
    abort(reason) {
      return abortWritable(this[kState], reason);
    }
    releaseLock() {
      const s = this[kState];
      if (s.writer === this) s.writer = null;
    }
  }

  class TransformStreamDefaultController {
    constructor(readableController) {
      this[kState] = readableController;
    }
    get desiredSize() {
      return this[kState].desiredSize;
    }
    enqueue(chunk) {
      this[kState].enqueue(chunk);
    }
    error(e) {
      this[kState].error(e);
    }
    terminate() {
      this[kState].close();
    }
  }

  class TransformStream {
    constructor(transformer = {}) {
      let readableController;
      this.readable = new ReadableStream({ start(c) { readableController = c; } });
      const controller = new TransformStreamDefaultController(readableController);
      this.writable = new WritableStream({
        start() {
          return typeof transformer.start === 'function' ? transformer.start(controller) : undefined;
        },
        write(chunk) {
          if (typeof transformer.transform === 'function') return transformer.transform(chunk, controller);
          controller.enqueue(chunk);
          return undefined;
        },
        async close() {
          if (typeof transformer.flush === 'function') await transformer.flush(controller);
          readableController.close();
        },
        abort(reason) {
          readableController.error(reason);
        },
      });
    }
  }

  class ByteLengthQueuingStrategy {
    constructor({ highWaterMark } = {}) {
      this.highWaterMark = Number(highWaterMark);
    }
    size(chunk) {
      return chunk.byteLength;
    }
  }
  class CountQueuingStrategy {
    constructor({ highWaterMark } = {}) {
      this.highWaterMark = Number(highWaterMark);
    }
    size() {
      return 1;
    }
  }

  const classes = {
    ReadableStream, ReadableStreamDefaultReader, ReadableStreamDefaultController,
    WritableStream, WritableStreamDefaultWriter, WritableStreamDefaultController,
    TransformStream, TransformStreamDefaultController, ByteLengthQueuingStrategy, CountQueuingStrategy,
  };
  // Web classes enumerate their methods and accessors (class syntax hides them).
  for (const cls of Object.values(classes)) {
    for (const key of Object.getOwnPropertyNames(cls.prototype)) {
      if (key !== 'constructor') Object.defineProperty(cls.prototype, key, { enumerable: true });
    }
  }
  return classes;
});
