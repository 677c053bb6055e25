// The `stream` builtin. The completion value is a function that takes the context's
// EventEmitter class, the queue class, the state natives (below) and `defer(fn, ...args)`,
// which queues one tick calling fn with those arguments, so the calls a stream defers in
// every cycle (a write's completion, 'end', 'finish''s callbacks, 'close') need no closure
// of their own and run ahead of the promise jobs its listeners queue; it returns the
// Stream class with the other classes attached.
// The natives make each side's state from the records this script hands them
// (`keepStateRecords`, see the records below) and keep the byte high-water mark a stream
// made without options takes, so that native code can make a stream's states as the
// constructors do.
(function (EventEmitter, Fifo, natives, defer) {
  'use strict';

  const { keepStateRecords, newReadableState, newWritableState, keepByteHighWaterMark } = natives;

  let defaultByteHighWaterMark = 16 * 1024;
  let defaultObjectHighWaterMark = 16;

  function codedError(Ctor, code, message) {
    const err = new Ctor(message);
    err.code = code;
    return err;
  }
  const errors = {
    invalidThis: (type) => codedError(TypeError, 'ERR_INVALID_THIS', 'Value of "this" must be of type ' + type),
    notImplemented: (name) => codedError(Error, 'ERR_METHOD_NOT_IMPLEMENTED', 'The ' + name + ' method is not implemented'),
    callback: () => codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "callback" argument must be of type function.'),
    writeAfterEnd: () => codedError(Error, 'ERR_STREAM_WRITE_AFTER_END', 'write after end'),
    multipleCallback: () => codedError(Error, 'ERR_MULTIPLE_CALLBACK', 'Callback called multiple times'),
    destroyed: () => codedError(Error, 'ERR_STREAM_DESTROYED', 'Cannot call end after a stream was destroyed'),
    alreadyFinished: () => codedError(Error, 'ERR_STREAM_ALREADY_FINISHED', 'Cannot call end after a stream was finished'),
    nullValues: () => codedError(TypeError, 'ERR_STREAM_NULL_VALUES', 'May not write null values to stream'),
    writeDestroyed: () => codedError(Error, 'ERR_STREAM_DESTROYED', 'Cannot call write after a stream was destroyed'),
    prematureClose: () => codedError(Error, 'ERR_STREAM_PREMATURE_CLOSE', 'Premature close'),
    pushAfterEnd: () => codedError(Error, 'ERR_STREAM_PUSH_AFTER_EOF', 'stream.push() after EOF'),
  };

  // What deferred calls do: each calls with exactly the arguments the event or callback has.
  const emitClose = (stream) => stream.emit('close');
  const emitError = (stream, err) => stream.emit('error', err);
  const emitDrain = (stream) => stream.emit('drain');
  const callWith = (callback, value) => callback(value);

  // The function a writable side calls back through is made once per state and kept on it out
  // of sight, rather than a fresh closure per write.
  const kWriteCall = Symbol('writeCall');
  // One descriptor serves every hidden value: a literal per definition is an object of four
  // properties made and dropped each time.
  const hiddenValue = { value: undefined, writable: false, configurable: true, enumerable: false };
  function keepHidden(state, key, value) {
    hiddenValue.value = value;
    Object.defineProperty(state, key, hiddenValue);
    hiddenValue.value = undefined;
    return value;
  }

  function rethrowLater(err) {
    defer(() => {
      throw err;
    });
  }

  // Bytes. Until the Buffer class exists in a context, chunks are Uint8Arrays and text is
  // encoded and decoded as UTF-8 here.
  const hasBuffer = () => typeof Buffer === 'function' && typeof Buffer.from === 'function';

  function utf8Encode(text) {
    const out = [];
    for (let i = 0; i < text.length; i++) {
      let c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        const d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return new Uint8Array(out);
  }

  function utf8Decode(bytes) {
    let out = '';
    for (let i = 0; i < bytes.length;) {
      const b = bytes[i];
      const need = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
      let cp = need === 1 ? b : need === 2 ? b & 31 : need === 3 ? b & 15 : b & 7;
      let ok = need > 0 && i + need <= bytes.length;
      for (let k = 1; ok && k < need; k++) {
        if ((bytes[i + k] & 0xc0) !== 0x80) ok = false;
        else cp = (cp << 6) | (bytes[i + k] & 63);
      }
      if (!ok || (need === 3 && cp < 0x800) || (need === 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        out += '\ufffd';
        i += 1;
        continue;
      }
      out += String.fromCodePoint(cp);
      i += need;
    }
    return out;
  }

  function copyBytes(view) {
    const bytes = new Uint8Array(view.byteLength);
    bytes.set(new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength));
    return hasBuffer() ? Buffer.from(bytes.buffer, 0, bytes.length) : bytes;
  }

  // The Buffer class, kept once the context has one: every chunk of every stream is
  // tested against it.
  let BufferClass;
  function bufferClass() {
    if (BufferClass === undefined && typeof Buffer === 'function' && typeof Buffer.from === 'function' &&
        typeof Buffer.isBuffer === 'function') {
      BufferClass = Buffer;
    }
    return BufferClass;
  }

  function normalizeChunk(chunk, encoding) {
    if (chunk === null) throw errors.nullValues();
    const B = BufferClass || bufferClass();
    // `instanceof` is what Buffer.isBuffer tests, without a native call.
    if (B !== undefined && chunk instanceof B) return chunk;
    if (typeof chunk === 'string') {
      if (B !== undefined) {
        // UTF-8 is Buffer.from's own default: naming it costs the call an encoding lookup.
        return !encoding || encoding === 'utf8' ? B.from(chunk) : B.from(chunk, encoding);
      }
      if (typeof TextEncoder === 'function') return new TextEncoder().encode(chunk);
      return utf8Encode(chunk);
    }
    if (ArrayBuffer.isView(chunk) || chunk instanceof ArrayBuffer) return copyBytes(chunk);
    throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "chunk" argument must be of type string or an instance of Buffer, TypedArray, or DataView.');
  }

  // Text waiting in a queue stays text until it is taken: the bytes are made once the
  // chunk goes out, so a backlog of written or pushed strings holds no Buffer per unit.
  // Only UTF-8 waits, and only where a Buffer class exists; the queue counts its bytes.
  const waitsAsText = (chunk, encoding) =>
    typeof chunk === 'string' && (!encoding || encoding === 'utf8') && (BufferClass || bufferClass()) !== undefined;
  function utf8Length(text) {
    const n = text.length;
    if (n > 32) return BufferClass.byteLength(text, 'utf8');
    let bytes = n;
    for (let i = 0; i < n; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) continue;
      if (c < 0x800) bytes += 1;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        bytes += 2;
        i++;
      } else bytes += 2;
    }
    return bytes;
  }

  function chunkLength(chunk, objectMode) {
    if (objectMode) return 1;
    return typeof chunk === 'string' ? chunk.length : chunk.byteLength;
  }

  const bufferEncodings = ['utf8', 'utf16le', 'ucs2', 'latin1', 'binary', 'ascii', 'base64', 'hex'];

  // How many bytes at the end of `b` start a character that is not complete yet.
  function heldBack(encoding, b) {
    const n = b.length;
    if (encoding === 'utf8') {
      let i = n - 1;
      let walked = 0;
      while (i >= 0 && (b[i] & 0xc0) === 0x80 && walked < 4) {
        i--;
        walked++;
      }
      if (i < 0) return 0;
      const lead = b[i];
      const need = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
      return need > n - i ? n - i : 0;
    }
    if (encoding === 'utf16le' || encoding === 'ucs2') {
      let hold = n % 2;
      const end = n - hold;
      if (end >= 2) {
        const unit = b[end - 2] | (b[end - 1] << 8);
        if (unit >= 0xd800 && unit <= 0xdbff) hold += 2;
      }
      return hold;
    }
    if (encoding === 'base64') return n % 3;
    return 0;
  }

  function bufferDecoder(encoding) {
    let kept = new Uint8Array(0);
    const decode = (bytes) => {
      if (bytes.length === 0) return '';
      if (hasBuffer()) return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString(encoding);
      return utf8Decode(bytes);
    };
    return {
      write(chunk) {
        const bytes = new Uint8Array(kept.length + chunk.length);
        bytes.set(kept, 0);
        bytes.set(chunk, kept.length);
        const hold = heldBack(encoding, bytes);
        kept = bytes.slice(bytes.length - hold);
        return decode(bytes.subarray(0, bytes.length - hold));
      },
      end() {
        const rest = kept;
        kept = new Uint8Array(0);
        return decode(rest);
      },
    };
  }

  function textDecoder(label) {
    const d = new TextDecoder(label);
    return {
      write: (chunk) => d.decode(chunk, { stream: true }),
      end: () => d.decode(),
    };
  }

  function makeDecoder(given) {
    if (typeof given !== 'string') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "encoding" argument must be of type string.');
    }
    const name = given.toLowerCase().replace(/[-_]/g, '');
    if (bufferEncodings.includes(name) && (hasBuffer() || (name === 'utf8' && typeof TextDecoder !== 'function'))) {
      return { decoder: bufferDecoder(name), name };
    }
    if (typeof TextDecoder === 'function') {
      const label = name === 'utf8' ? 'utf-8' : name === 'utf16le' || name === 'ucs2' ? 'utf-16le' : given;
      try {
        return { decoder: textDecoder(label), name };
      } catch (e) {
        // not a label the decoder knows
      }
    }
    throw codedError(TypeError, 'ERR_UNKNOWN_ENCODING', 'Unknown encoding: ' + given);
  }

  function highWaterMark(options, sideKey, objectMode) {
    let v;
    if (options) v = options[sideKey] !== undefined ? options[sideKey] : options.highWaterMark;
    if (v === undefined || v === null) return objectMode ? defaultObjectHighWaterMark : defaultByteHighWaterMark;
    validateHighWaterMark(v);
    return v;
  }

  function validateHighWaterMark(v) {
    if (typeof v !== 'number') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "highWaterMark" option must be of type number.');
    }
    if (!Number.isFinite(v) || v < 0 || Math.floor(v) !== v) {
      throw codedError(RangeError, 'ERR_OUT_OF_RANGE', 'The value of "highWaterMark" is out of range.');
    }
  }

  // Written out with constant names: a name taken from a list becomes a property key anew
  // on every read, in every construction.
  function applyOptionMethods(stream, options) {
    if (!options) return;
    if (typeof options.read === 'function') stream._read = options.read;
    if (typeof options.write === 'function') stream._write = options.write;
    if (typeof options.writev === 'function') stream._writev = options.writev;
    if (typeof options.final === 'function') stream._final = options.final;
    if (typeof options.destroy === 'function') stream._destroy = options.destroy;
    if (typeof options.transform === 'function') stream._transform = options.transform;
    if (typeof options.flush === 'function') stream._flush = options.flush;
  }

  function defineGetters(proto, getters) {
    for (const name of Object.keys(getters)) {
      Object.defineProperty(proto, name, { get: getters[name], enumerable: false, configurable: true });
    }
  }
  // Methods are enumerable where Node's are, in Node's order (`shown`), since packages
  // copy a stream class's methods by enumeration; the others stay hidden.
  function defineMethods(proto, methods, shown) {
    const define = (name, enumerable) =>
      Object.defineProperty(proto, name, { value: methods[name], writable: true, configurable: true, enumerable });
    for (const name of shown) define(name, true);
    for (const name of Reflect.ownKeys(methods)) {
      if (!shown.includes(name)) define(name, false);
    }
  }
  function inherit(Child, Parent) {
    Object.setPrototypeOf(Child.prototype, Parent.prototype);
    Object.setPrototypeOf(Child, Parent);
  }

  // Stream

  function Stream(options) {
    if (this === undefined || this === globalThis) return new Stream(options);
    EventEmitter.call(this, options);
  }
  inherit(Stream, EventEmitter);
  defineMethods(Stream.prototype, {
    pipe(destination, options) {
      const source = this;
      if (!source || typeof source.on !== 'function') {
        throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'source must be a Stream');
      }
      source.on('data', (chunk) => {
        if (destination.write(chunk) === false && typeof source.pause === 'function') source.pause();
      });
      destination.on('drain', () => {
        if (typeof source.resume === 'function') source.resume();
      });
      if (!options || options.end !== false) source.on('end', () => destination.end());
      destination.emit('pipe', source);
      return destination;
    },
  }, ['pipe']);

  // The destroy of a stream with one side, `st`.
  function destroyed(stream, st, failure) {
    // A failed write records its error before it destroys the stream, so a recorded error
    // does not mean 'error' was emitted; a side is destroyed once, so this emits it once.
    if (failure) {
      if (!st.errored) st.errored = failure;
      defer(emitError, stream, failure);
    }
    if (!st.closed) {
      st.closed = true;
      if (st.emitClose) defer(emitClose, stream);
    }
  }
  // A misuse found outside a destroy (a write after end, a push after the end, a callback
  // called twice): a stream that destroys itself when done is destroyed with it; another
  // keeps going (an http message still finishes) and emits the first such error.
  function errorOrDestroy(stream, err) {
    const rs = stream._readableState;
    const ws = stream._writableState;
    if ((rs && rs.destroyed) || (ws && ws.destroyed)) return;
    if ((rs && rs.autoDestroy) || (ws && ws.autoDestroy)) {
      stream.destroy(err);
      return;
    }
    const st = ws || rs;
    if (st.misuseReported) return;
    st.misuseReported = true;
    defer(emitError, stream, err);
  }
  // A stream is destroyed, and so closed, once each of its sides that destroys itself is
  // done: a readable side once 'end' was emitted, a writable side once 'finish' was.
  function autoDestroyWhenDone(stream) {
    const rs = stream._readableState;
    const ws = stream._writableState;
    if ((rs && (!rs.autoDestroy || !rs.endEmitted || rs.destroyed)) ||
        (ws && (!ws.autoDestroy || !ws.finished || ws.destroyed))) {
      return;
    }
    stream.destroy();
  }
  function finishDestroy(stream, st, given) {
    let called = false;
    return (err) => {
      if (called) return;
      called = true;
      destroyed(stream, st, err || given);
    };
  }
  // The prototypes' own _destroy (set below) hands its error straight to its callback: with
  // it, the destroy completes here, without a callback made for it.
  let readableDestroy;
  let writableDestroy;
  // The classes' own push, _write and _transform, set where they are defined.
  let readablePush;
  let transformWrite;
  let passThroughTransform;
  const ownDestroy = (stream) => {
    const destroy = stream._destroy;
    return destroy === readableDestroy || destroy === writableDestroy;
  };
  function runDestroy(stream, st, error) {
    if (ownDestroy(stream)) {
      destroyed(stream, st, error || null);
      return stream;
    }
    const done = finishDestroy(stream, st, error);
    try {
      stream._destroy(error || null, done);
    } catch (e) {
      done(e);
    }
    return stream;
  }
  // A destroyed writable side answers what still waits on it: each queued write's callback
  // and each end() callback get the stream's failure, or the destroyed error. A write in
  // flight is answered first by its own completion, which then calls this again.
  function failQueued(stream, ws) {
    if (ws.writing) return;
    if (ws.queue.length > 0) {
      const entries = ws.queue.takeAll();
      for (const entry of entries) {
        const left = ws.length - entry.length;
        ws.length = left > 0 ? left : 0;
        if (!isBareChunk(entry) && entry.callback) callBack(entry.callback, ws.errored || errors.writeDestroyed());
      }
    }
    if (ws.onFinished.length > 0) {
      const callbacks = ws.onFinished.splice(0);
      for (const cb of callbacks) callBack(cb, ws.errored || errors.destroyed());
    }
  }
  function callBack(callback, err) {
    try {
      callback(err);
    } catch (e) {
      rethrowLater(e);
    }
  }
  function scheduleFailQueued(stream, ws) {
    if (ws && (ws.queue.length > 0 || ws.onFinished.length > 0)) defer(failQueued, stream, ws);
  }

  // Readable

  // Every stream state starts as a copy of one record: the copy takes the record's shape
  // whole, where a literal of twenty fields builds a shape field by field for each stream.
  // What a state holds of its own is made with the copy, natively: a readable state's
  // `buffer` queue and `pipes` list, a writable state's `queue` and `onFinished` list, and
  // each queue's `items`. Those fields are null in the records.
  const readableStateRecord = {
    objectMode: false,
    highWaterMark: 0,
    // The chunks themselves: what each counts for follows from the chunk (1 in object
    // mode, else its length), and a record per chunk would be one more object to collect.
    buffer: null,
    length: 0,
    flowing: null,
    paused: null,
    reading: false,
    // True while _read runs (and before the first one): a chunk pushed then is only
    // buffered, and whoever asked for the read takes it from the buffer.
    sync: true,
    readingMore: false,
    flowScheduled: false,
    ended: false,
    endEmitted: false,
    destroyed: false,
    closed: false,
    errored: null,
    emittedReadable: false,
    decoder: null,
    encoding: null,
    pipes: null,
    // Destroyed once 'end' has been emitted and its listeners have run: for a stream whose
    // other side has nothing of its own to finish, set by the native code that makes it.
    destroyAfterEnd: false,
    // 'end' is queued; `endEmitted` is set as it is emitted.
    endQueued: false,
    // A 'readable' listener reads for itself: while there is one, resume() does not flow.
    readableListening: false,
    // Destroyed once done (see autoDestroyWhenDone), and 'close' emitted on destroy.
    autoDestroy: true,
    emitClose: true,
    misuseReported: false,
    // resume() was called and its flow has not run yet.
    resumeScheduled: false,
  };

  // A state's queue is a Fifo made the same way: a copy of an empty one, given its own list.
  const queueRecord = Object.assign(Object.create(Fifo.prototype), { items: null, head: 0, length: 0 });

  function initReadable(stream, options) {
    const objectMode = !!(options && (options.objectMode || options.readableObjectMode));
    const st = newReadableState(objectMode, highWaterMark(options, 'readableHighWaterMark', objectMode));
    stream._readableState = st;
    if (options) {
      closeOptions(st, options);
      if (options.encoding) useEncoding(st, options.encoding);
    }
  }
  function closeOptions(st, options) {
    if (options.autoDestroy === false) st.autoDestroy = false;
    if (options.emitClose === false) st.emitClose = false;
  }

  // The constructors call EventEmitter's directly: Stream's does only that, and each call
  // through Function.prototype.call costs a native call of its own.
  function Readable(options) {
    if (this === undefined || this === globalThis) return new Readable(options);
    EventEmitter.call(this, options);
    initReadable(this, options);
    applyOptionMethods(this, options);
  }
  inherit(Readable, Stream);

  function scheduleReadable(stream) {
    const st = stream._readableState;
    if (st.emittedReadable || st.destroyed || st.buffer.length === 0) return;
    st.emittedReadable = true;
    defer(emitReadable, stream, st);
  }
  // Also once the stream has ended with nothing left, so that a reader driven by
  // 'readable' reads the end.
  // A chunk pushed while the listener runs queues the next event; one pushed after it has
  // run may queue another, so a reader that takes one item per event still reaches the end
  // of a source that announces its end late.
  function emitReadable(stream, st) {
    st.emittedReadable = false;
    if (!st.destroyed && (st.buffer.length > 0 || (st.ended && !st.endEmitted))) {
      stream.emit('readable');
      st.emittedReadable = false;
    }
  }

  function endCheck(stream) {
    const st = stream._readableState;
    if (!st.ended || st.endQueued || st.buffer.length > 0) return;
    st.endQueued = true;
    defer(emitEnd, stream, st);
  }
  function emitEnd(stream, st) {
    if (st.destroyed) return;
    st.endEmitted = true;
    stream.emit('end');
    if (st.destroyed) return;
    if (st.destroyAfterEnd) stream.destroy();
    else if (st.autoDestroy) autoDestroyWhenDone(stream);
  }

  function callRead(stream) {
    const st = stream._readableState;
    if (st.reading || st.ended || st.destroyed) return;
    st.reading = true;
    st.sync = true;
    try {
      stream._read(st.highWaterMark);
    } catch (e) {
      st.reading = false;
      stream.destroy(e);
    }
    st.sync = false;
  }

  // Emits buffered chunks while the stream flows and asks _read for more in a loop. A
  // source that pushes inside _read and a consumer whose writes complete at once would
  // otherwise nest one read inside the next until the stack runs out.
  // A flow started by a push only empties the buffer: the read that follows is left to
  // the deferred read-ahead, so a source pushing a batch is asked for more once, after it.
  function flow(stream, noRead) {
    const st = stream._readableState;
    while (st.flowing && !st.destroyed) {
      if (st.buffer.length === 0) {
        if (st.ended || st.reading || noRead) break;
        callRead(stream);
        if (st.buffer.length === 0) break;
        continue;
      }
      const chunk = takeBuffered(st);
      // The end can only be due once the last chunk is out.
      if (st.ended && st.buffer.length === 0) endCheck(stream);
      stream.emit('data', chunk);
    }
    if (st.ended) endCheck(stream);
  }

  // The oldest buffered chunk, as bytes if it waited as text.
  function takeBuffered(st) {
    let chunk = st.buffer.shift();
    if (st.objectMode) {
      st.length -= 1;
      return chunk;
    }
    if (typeof chunk === 'string' && st.decoder === null) chunk = BufferClass.from(chunk);
    st.length -= chunk.length;
    return chunk;
  }

  function scheduleFlow(stream) {
    const st = stream._readableState;
    if (st.flowScheduled) return;
    st.flowScheduled = true;
    defer(flowLater, stream, st);
  }
  function flowLater(stream, st) {
    st.flowScheduled = false;
    st.resumeScheduled = false;
    flow(stream);
  }

  // After a push, reads ahead on a later turn until the buffer reaches the high-water mark,
  // so the source stays busy without a read starting inside the push that ended the last.
  function maybeReadMore(stream) {
    const st = stream._readableState;
    if (st.readingMore) return;
    st.readingMore = true;
    defer(readMore, stream, st);
  }
  function readMore(stream, st) {
    while (!st.reading && !st.ended && !st.destroyed &&
           (st.length < st.highWaterMark || (st.flowing && st.length === 0))) {
      const before = st.length;
      callRead(stream);
      if (st.length === before) break;
    }
    st.readingMore = false;
    if (st.flowing && st.buffer.length > 0) flow(stream);
  }

  // A chunk that is not emitted at once waits for the running or a scheduled flow, or for
  // the consumer's next read.
  function afterBuffered(stream) {
    const st = stream._readableState;
    if (!st.flowing) scheduleReadable(stream);
    else if (st.sync) scheduleFlow(stream);
    else flow(stream);
  }

  // `textWaits`: the stream had no decoder, so its buffered strings are text waiting to
  // become bytes, and they are decoded as those bytes.
  function decodeBuffered(st, textWaits) {
    const chunks = st.buffer.takeAll();
    st.length = 0;
    for (let chunk of chunks) {
      if (textWaits && typeof chunk === 'string' && !st.objectMode) chunk = BufferClass.from(chunk);
      // Only bytes are decoded: text stays, and so does an object buffered in object mode.
      const data = chunk instanceof Uint8Array ? st.decoder.write(chunk) : chunk;
      const length = chunkLength(data, st.objectMode);
      if (length === 0 && !st.objectMode) continue;
      st.buffer.push(data);
      st.length += length;
    }
  }

  function useEncoding(st, encoding) {
    const { decoder, name } = makeDecoder(encoding);
    const textWaits = st.decoder === null;
    st.decoder = decoder;
    st.encoding = name;
    // What is buffered already is read as text too, through the same decoder in order, so
    // a character split between a buffered chunk and a later one comes out whole.
    if (st.buffer.length > 0) decodeBuffered(st, textWaits);
  }

  // A pushed chunk, made what the readable side holds (text waiting as text, or decoded) and
  // counted by `length`: emitted at once to a flowing stream with nothing buffered, else
  // buffered for the running or a scheduled flow, or for the consumer's next read. An empty
  // chunk in bytes adds nothing.
  function addChunk(stream, st, data, length) {
    const objectMode = st.objectMode;
    const buffer = st.buffer;
    if (objectMode || length > 0) {
      if (st.flowing && !st.sync && buffer.length === 0) {
        // What a flow would do with the only buffered chunk, without buffering it.
        if (typeof data === 'string' && !objectMode && st.decoder === null) data = BufferClass.from(data);
        stream.emit('data', data);
        if (buffer.length > 0) flow(stream, true);
      } else {
        buffer.push(data);
        st.length += length;
        // Each guard is the called function's own first test, made here: a burst of
        // chunks finds the step scheduled already.
        if (!st.flowing) {
          if (!st.emittedReadable) scheduleReadable(stream);
        } else if (st.sync) {
          if (!st.flowScheduled) scheduleFlow(stream);
        } else flow(stream, true);
      }
    }
    // The next read comes after the pushes made now, from the read-ahead: a source that
    // pushes a page of items is asked for the next page once.
    if (!st.readingMore && !(st.flowing && st.reading && !st.destroyed)) maybeReadMore(stream);
  }

  const readNothing = (stream) => stream.read(0);
  function readableOn(event, listener) {
    const result = Stream.prototype.on.call(this, event, listener);
    if (event === 'data') {
      // A stream the program paused stays paused: only resume() undoes pause().
      if (this._readableState.flowing !== false) this.resume();
    } else if (event === 'readable') {
      // The listener reads for itself and takes control of the flow: 'data' listeners
      // then see what read() returns.
      const st = this._readableState;
      if (st.endEmitted || st.readableListening) return result;
      st.readableListening = true;
      st.flowing = false;
      // With nothing buffered the listener would wait for ever: start the first read.
      if (st.buffer.length > 0) scheduleReadable(this);
      else if (!st.reading) defer(readNothing, this);
    }
    return result;
  }
  // Once the last 'readable' listener is gone, 'data' listeners take over the flow.
  function updateReadableListening(stream) {
    const st = stream._readableState;
    st.readableListening = stream.listenerCount('readable') > 0;
    // A resume() made while the listener was there flows once it is gone.
    if (!st.readableListening && st.paused === false && st.resumeScheduled) {
      st.flowing = true;
      scheduleFlow(stream);
    } else if (stream.listenerCount('data') > 0) stream.resume();
    else if (!st.readableListening) st.flowing = null;
  }
  function readableRemoveListener(event, listener) {
    const result = Stream.prototype.removeListener.call(this, event, listener);
    if (event === 'readable' && this._readableState.readableListening) defer(updateReadableListening, this);
    return result;
  }
  function readableRemoveAllListeners(event) {
    const result = Stream.prototype.removeAllListeners.apply(this, arguments);
    if ((event === 'readable' || event === undefined) && this._readableState.readableListening) {
      defer(updateReadableListening, this);
    }
    return result;
  }
  defineMethods(Readable.prototype, {
    push(chunk, encoding) {
      const st = this._readableState;
      if (!st) throw errors.invalidThis('Readable');
      if (st.destroyed) return false;
      st.reading = false;
      if (chunk === null) {
        if (st.ended) return false;
        if (st.decoder) {
          const rest = st.decoder.end();
          if (rest) {
            st.buffer.push(rest);
            st.length += chunkLength(rest, st.objectMode);
          }
        }
        st.ended = true;
        if (st.flowing) afterBuffered(this);
        else if (st.sync) scheduleReadable(this);
        else if (!st.destroyed) {
          // Outside a _read the end is announced at once: a 'readable' listener reads it
          // (and what is left) now.
          st.emittedReadable = true;
          this.emit('readable');
          st.emittedReadable = false;
        }
        endCheck(this);
        return false;
      }
      if (st.ended) {
        errorOrDestroy(this, errors.pushAfterEnd());
        return false;
      }
      let data;
      let length;
      if (st.objectMode) {
        data = chunk;
        length = 1;
      } else if (st.decoder === null && waitsAsText(chunk, encoding)) {
        data = chunk;
        length = utf8Length(chunk);
      } else {
        data = normalizeChunk(chunk, encoding);
        if (st.decoder && typeof data !== 'string') data = st.decoder.write(data);
        length = typeof data === 'string' ? data.length : data.byteLength;
      }
      addChunk(this, st, data, length);
      return st.length < st.highWaterMark;
    },
    read(n) {
      const st = this._readableState;
      if (st.destroyed) return null;
      if (n === 0) {
        // Asks the source for more and takes nothing: what arrives is announced by
        // 'readable', and what is buffered stays for the next read.
        if (st.buffer.length > 0) scheduleReadable(this);
        if (!st.ended && st.length < st.highWaterMark) callRead(this);
        endCheck(this);
        return null;
      }
      if (st.buffer.length === 0 && !st.ended) callRead(this);
      if (st.buffer.length === 0) {
        endCheck(this);
        return null;
      }
      const chunk = takeBuffered(st);
      if (st.length < st.highWaterMark && !st.ended) callRead(this);
      endCheck(this);
      // What read() hands out is also 'data', for the listeners of a stream that a
      // 'readable' listener drives.
      this.emit('data', chunk);
      return chunk;
    },
    unshift(chunk) {
      const st = this._readableState;
      if (!st || st.destroyed || st.endEmitted) return false;
      // Text put back into a stream that reads text stays text: it is what read() gave.
      const data = st.objectMode || (st.decoder !== null && typeof chunk === 'string') ? chunk : normalizeChunk(chunk);
      const length = chunkLength(data, st.objectMode);
      // An empty chunk queued would be read back as data: a parser that puts back an empty
      // rest would read it for ever.
      if (length === 0 && !st.objectMode) return st.length < st.highWaterMark;
      if (st.flowing && !st.sync && st.buffer.length === 0) {
        // A flowing stream with nothing buffered hands the chunk on at once, as a push would.
        this.emit('data', typeof data === 'string' && st.decoder === null ? BufferClass.from(data) : data);
        return true;
      }
      st.buffer.unshift(data);
      st.length += length;
      if (st.flowing) scheduleFlow(this);
      else scheduleReadable(this);
      return st.length < st.highWaterMark;
    },
    pause() {
      const st = this._readableState;
      if (st.destroyed) return this;
      st.flowing = false;
      st.paused = true;
      this.emit('pause');
      return this;
    },
    resume() {
      const st = this._readableState;
      if (st.destroyed) return this;
      const wasFlowing = st.flowing === true;
      if (!wasFlowing) {
        st.flowing = !st.readableListening;
        st.resumeScheduled = true;
      }
      st.paused = false;
      if (!wasFlowing) this.emit('resume');
      scheduleFlow(this);
      return this;
    },
    isPaused() {
      const st = this._readableState;
      return !st || st.paused === true || st.flowing === false;
    },
    on: readableOn,
    addListener: readableOn,
    removeListener: readableRemoveListener,
    off: readableRemoveListener,
    removeAllListeners: readableRemoveAllListeners,
    setEncoding(encoding) {
      useEncoding(this._readableState, encoding);
      return this;
    },
    pipe(destination, options) {
      const source = this;
      const st = source._readableState;
      const onData = (chunk) => {
        if (destination.write(chunk) === false) source.pause();
      };
      const onDrain = () => source.resume();
      const onEnd = () => destination.end();
      const onUnpipe = (from) => {
        if (from === source) cleanup();
      };
      // A destination that closes, finishes or fails takes no more: the source lets it go
      // and keeps what it holds for another consumer.
      const onGone = () => source.unpipe(destination);
      const onError = (err) => {
        onGone();
        destination.removeListener('error', onError);
        // Nobody else listens: the error goes where it would have gone without the pipe.
        if (destination.listenerCount('error') === 0) destination.emit('error', err);
      };
      const cleanup = () => {
        source.removeListener('data', onData);
        destination.removeListener('drain', onDrain);
        source.removeListener('end', onEnd);
        destination.removeListener('unpipe', onUnpipe);
        destination.removeListener('close', onGone);
        destination.removeListener('finish', onGone);
        destination.removeListener('error', onError);
      };
      source.on('data', onData);
      destination.on('drain', onDrain);
      const ends = !options || options.end !== false;
      // A source that has ended already still ends the destination it is piped into.
      if (ends && st.endEmitted) defer(onEnd);
      else if (ends) source.once('end', onEnd);
      destination.on('unpipe', onUnpipe);
      destination.once('close', onGone);
      destination.once('finish', onGone);
      if (typeof destination.prependListener === 'function') destination.prependListener('error', onError);
      else destination.on('error', onError);
      st.pipes.push({ destination, cleanup });
      destination.emit('pipe', source);
      source.resume();
      return destination;
    },
    unpipe(destination) {
      const st = this._readableState;
      const matching = st.pipes.filter((p) => destination === undefined || p.destination === destination);
      st.pipes = st.pipes.filter((p) => !matching.includes(p));
      // With no destination left the data stays buffered for the next consumer, and an
      // endless source stops being read.
      if (matching.length > 0 && st.pipes.length === 0) this.pause();
      for (const p of matching) {
        p.cleanup();
        p.destination.emit('unpipe', this);
      }
      return this;
    },
    destroy(error) {
      const st = this._readableState;
      if (st.destroyed) return this;
      st.destroyed = true;
      return runDestroy(this, st, error);
    },
    _read() {
      this.destroy(errors.notImplemented('_read()'));
    },
    _destroy(error, callback) {
      callback(error);
    },
    [Symbol.asyncIterator]() {
      return readableIterator(this);
    },
    iterator(options) {
      return readableIterator(this, options);
    },
  }, [
    'destroy', '_destroy', 'push', 'unshift', 'isPaused', 'setEncoding', 'read', '_read', 'pipe', 'unpipe', 'on',
    'addListener', 'resume', 'pause', 'iterator',
  ]);

  readableDestroy = Readable.prototype._destroy;
  readablePush = Readable.prototype.push;

  defineGetters(Readable.prototype, {
    readable() {
      const st = this._readableState;
      return !!st && !st.destroyed && !st.endEmitted;
    },
    readableEnded() {
      return this._readableState.endEmitted;
    },
    readableLength() {
      return this._readableState.length;
    },
    readableHighWaterMark() {
      return this._readableState.highWaterMark;
    },
    readableObjectMode() {
      return this._readableState.objectMode;
    },
    readableFlowing() {
      return this._readableState.flowing;
    },
    readableEncoding() {
      return this._readableState.encoding;
    },
    destroyed() {
      return this._readableState.destroyed;
    },
    closed() {
      return this._readableState.closed;
    },
    errored() {
      return this._readableState.errored;
    },
  });

  // Async iteration reads as read() does, so the source is asked for more only as the loop
  // takes what it holds, and two loops over one stream share its chunks. It ends as
  // finished() judges the readable side: a stream that ended, failed or was destroyed
  // before the loop began answers it at once.
  function readableIterator(stream, options) {
    const walk = {
      stream,
      destroyOnReturn: !(options && options.destroyOnReturn === false),
      // undefined while the stream goes on, null once it ended, else its failure.
      error: undefined,
      wake: null,
      stopWatching: null,
      left: false,
    };
    const chunks = iterateReadable(walk);
    // return() leaves at once, as the loop that calls it on a throw may not wait for it.
    return {
      next: () => chunks.next(),
      return(value) {
        leaveIteration(walk);
        return chunks.return(value);
      },
      throw: (err) => chunks.throw(err),
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
  function wakeIteration(walk) {
    const w = walk.wake;
    if (w === null) return;
    walk.wake = null;
    w();
  }
  async function* iterateReadable(walk) {
    const stream = walk.stream;
    walk.onReadable = () => wakeIteration(walk);
    stream.on('readable', walk.onReadable);
    walk.stopWatching = finished(stream, { writable: false }, (err) => {
      walk.error = err || null;
      wakeIteration(walk);
    });
    try {
      for (;;) {
        const chunk = stream.destroyed ? null : stream.read();
        if (chunk !== null) yield chunk;
        else if (walk.error) throw walk.error;
        else if (walk.error === null) return;
        else await new Promise((resolve) => { walk.wake = resolve; });
      }
    } catch (err) {
      if (!walk.error) walk.error = err;
      throw err;
    } finally {
      leaveIteration(walk);
    }
  }
  function leaveIteration(walk) {
    if (walk.left || walk.stopWatching === null) return;
    walk.left = true;
    const stream = walk.stream;
    const error = walk.error;
    if ((error || walk.destroyOnReturn) && (error === undefined || stream._readableState.autoDestroy)) {
      // The finished() watch stays: it takes the 'error' this destroy may emit.
      destroyUnfinished(stream, null);
    } else {
      stream.removeListener('readable', walk.onReadable);
      walk.stopWatching();
    }
  }

  function abortError() {
    const err = codedError(Error, 'ABORT_ERR', 'The operation was aborted');
    err.name = 'AbortError';
    return err;
  }
  // A stream left before it was done is destroyed as aborted; one that is done just closes.
  function destroyUnfinished(stream, err) {
    if (!stream || stream.destroyed) return;
    if (!err && !streamDone(stream, true, true)) err = abortError();
    stream.destroy(err);
  }

  // Readable.from pulls the next value only when the stream asks for more (its _read), so a
  // slow consumer holds an endless source to a high-water mark's worth ahead of it.
  Readable.from = function (iterable, options) {
    if (typeof iterable === 'string' || (iterable instanceof Uint8Array)) {
      return new Readable(Object.assign({ objectMode: true }, options, {
        read() {
          this.push(iterable);
          this.push(null);
        },
      }));
    }
    let iterator;
    let isAsync;
    if (iterable && typeof iterable[Symbol.asyncIterator] === 'function') {
      isAsync = true;
      iterator = iterable[Symbol.asyncIterator]();
    } else if (iterable && typeof iterable[Symbol.iterator] === 'function') {
      isAsync = false;
      iterator = iterable[Symbol.iterator]();
    } else {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "iterable" argument must be an instance of Iterable.');
    }
    const readable = new Readable(Object.assign({ objectMode: true, highWaterMark: 1 }, options));
    let reading = false;
    readable._read = function () {
      if (!reading) {
        reading = true;
        pull();
      }
    };
    async function pull() {
      for (;;) {
        try {
          const { value, done } = isAsync ? await iterator.next() : iterator.next();
          if (done) {
            readable.push(null);
          } else {
            const item = value && typeof value.then === 'function' ? await value : value;
            if (item === null) {
              reading = false;
              throw errors.nullValues();
            }
            if (readable.push(item)) continue;
            reading = false;
          }
        } catch (err) {
          readable.destroy(err);
        }
        break;
      }
    }
    // Destroying the stream closes the source: a generator's finally blocks run.
    readable._destroy = function (error, callback) {
      closeIterator(iterator, error).then(
        () => defer(callWith, callback, error),
        (e) => defer(callWith, callback, e || error));
    };
    return readable;
  };
  async function closeIterator(iterator, error) {
    if (error !== undefined && error !== null && typeof iterator.throw === 'function') {
      const { value, done } = await iterator.throw(error);
      await value;
      if (done) return;
    }
    if (typeof iterator.return === 'function') {
      const { value } = await iterator.return();
      await value;
    }
  }

  // Writable

  const writableStateRecord = {
    objectMode: false,
    highWaterMark: 0,
    queue: null,
    length: 0,
    writing: false,
    pendingCallbacks: 0,
    // The latest run of writes that completed inside their _write with the same
    // callback: one deferred call answers them all.
    doneBatch: null,
    // True while queued writes are being started in a loop.
    flushing: false,
    onFinished: null,
    needDrain: false,
    ending: false,
    ended: false,
    finished: false,
    finalCalled: false,
    // _final called back ('prefinish' was emitted), and 'finish' is queued.
    prefinished: false,
    finishQueued: false,
    destroyed: false,
    closed: false,
    errored: null,
    corked: 0,
    defaultEncoding: 'utf8',
    autoDestroy: true,
    emitClose: true,
    misuseReported: false,
    // Set by PassThrough's constructor: writes may pass straight to the readable side (see
    // passesOn), a test worth making only for such a stream.
    passThrough: false,
  };

  keepStateRecords(readableStateRecord, writableStateRecord, queueRecord);

  function initWritable(stream, options) {
    const objectMode = !!(options && (options.objectMode || options.writableObjectMode));
    const st = newWritableState(objectMode, highWaterMark(options, 'writableHighWaterMark', objectMode));
    stream._writableState = st;
    if (options) closeOptions(st, options);
  }

  function Writable(options) {
    if (this === undefined || this === globalThis) return new Writable(options);
    EventEmitter.call(this, options);
    initWritable(this, options);
    applyOptionMethods(this, options);
  }
  inherit(Writable, Stream);
  Object.defineProperty(Writable, Symbol.hasInstance, {
    value(object) {
      if (this !== Writable) return Function.prototype[Symbol.hasInstance].call(this, object);
      return object !== null && typeof object === 'object' && '_writableState' in object;
    },
    configurable: true,
  });

  function flushWrites(stream) {
    const st = stream._writableState;
    // A failed write stops the queue: what was written behind it never reaches _write.
    if (st.destroyed || st.writing || st.corked || st.flushing || st.errored) return;
    if (st.queue.length === 0) {
      if (st.needDrain && !st.ending && st.length === 0 && st.pendingCallbacks === 0) {
        st.needDrain = false;
        defer(emitDrain, stream);
      }
      finishCheck(stream);
      return;
    }
    // A stream that can take several chunks at once gets everything queued in one call, so
    // a sink such as a file pays one trip for a burst of small writes rather than one each.
    if (st.queue.length > 1 && typeof stream._writev === 'function') {
      writeBatch(stream, st, st.queue.takeAll());
      return;
    }
    // Writes whose _write completes at once are started one after another here, not one
    // per deferred turn: a backlog drains in one pass, and their callbacks follow together.
    st.flushing = true;
    try {
      const passes = st.passThrough && passesOn(stream, st);
      const queue = st.queue;
      do {
        if (passes && passBacklog(stream, st) > 0) continue;
        const entry = queue.shift();
        if (isBareChunk(entry)) {
          // Queued as the chunk alone (see write).
          const length = entry.length;
          if (passes) passOn(stream, st, entry, undefined, length);
          else startWrite(stream, st, typeof entry === 'string' ? BufferClass.from(entry) : entry, 'buffer', undefined, length);
        } else if (passes) passOn(stream, st, entry.chunk, entry.callback, entry.length);
        else startWrite(stream, st, queuedChunk(st, entry), entry.encoding, entry.callback, entry.length);
      } while (queue.length > 0 && !st.writing && !st.corked && !st.destroyed && !st.errored);
    } finally {
      st.flushing = false;
    }
  }

  // A queued write held as its chunk alone, text or bytes, rather than a record (see write).
  const isBareChunk = (entry) => typeof entry === 'string' || entry instanceof Uint8Array;

  function queuedChunk(st, entry) {
    const chunk = entry.chunk;
    return typeof chunk === 'string' && !st.objectMode ? BufferClass.from(chunk) : chunk;
  }

  // A PassThrough whose write, transform and push are its classes' own, with the same mode on
  // both sides, hands each chunk on unchanged: passOn does what those calls would.
  function passesOn(stream, ws) {
    return stream._write === transformWrite && stream._transform === passThroughTransform &&
      stream.push === readablePush && ws.objectMode === stream._readableState.objectMode &&
      (ws.objectMode || (BufferClass || bufferClass()) !== undefined);
  }

  // A write of a PassThrough that passesOn: the chunk goes to the readable side as the
  // Transform's _write, the _transform and push would take it there, without those calls.
  // Queued text goes through as it is, and becomes bytes once, when it is read. As there,
  // the write completes at once, or is held while the output waits at the readable mark,
  // until _read asks for more; a 'data' listener that throws leaves the write in flight.
  function passOn(stream, ws, chunk, callback, length) {
    const rs = stream._readableState;
    ws.writing = true;
    ws.pendingCallbacks++;
    const before = rs.length;
    if (!isOutput(chunk)) {
      // Dropped as the transform's callback drops it (only object mode can write one).
    } else if (rs.decoder === null && !rs.ended && !rs.destroyed) {
      rs.reading = false;
      addChunk(stream, rs, chunk, length);
    } else {
      stream.push(chunk);
    }
    if (rs.length < rs.highWaterMark || rs.length === before || ws.ended) {
      ws.writing = false;
      const left = ws.length - length;
      ws.length = left > 0 ? left : 0;
      completedAtOnce(stream, ws, callback, 1);
    } else {
      const call = activeWrite(stream, ws, callback, length);
      call[kCallSync] = false;
      stream[kHeldWrite] = call[kCallDone];
    }
  }

  // The leading writes queued alone that passOn would only buffer and complete at once,
  // moved to the readable side in one step and counted and completed as passOn would.
  // Answers how many moved.
  function passBacklog(stream, ws) {
    const rs = stream._readableState;
    if (rs.objectMode || rs.decoder !== null || rs.ended || rs.destroyed || (rs.flowing && !rs.sync)) return 0;
    const queue = ws.queue;
    const queued = queue.length;
    // The write that reaches the readable mark is held: passOn takes it.
    const moved = queue.moveChunks(rs.buffer, ws.ended ? Infinity : rs.highWaterMark - rs.length);
    const count = queued - queue.length;
    if (count === 0) return 0;
    rs.reading = false;
    rs.length += moved;
    afterBuffered(stream);
    if (!rs.readingMore) maybeReadMore(stream);
    const left = ws.length - moved;
    ws.length = left > 0 ? left : 0;
    ws.pendingCallbacks += count;
    completedAtOnce(stream, ws, undefined, count);
    return count;
  }

  // The batch completes as one write: its callbacks run in the order the writes were made.
  // The queued records are the chunks handed over (each has `chunk` and `encoding`): a copy
  // per unit would double what a long backlog allocates.
  function writeBatch(stream, st, entries) {
    let length = 0;
    let allBuffers = true;
    for (let i = 0; i < entries.length; i++) {
      let entry = entries[i];
      if (isBareChunk(entry)) {
        // A chunk queued alone gets its record now: _writev takes records.
        entry = entries[i] = { chunk: entry, encoding: 'buffer', callback: undefined, length: entry.length };
      }
      entry.chunk = queuedChunk(st, entry);
      if (entry.encoding !== 'buffer') allBuffers = false;
      length += entry.length;
    }
    entries.allBuffers = allBuffers;
    const callback = (err) => {
      for (let i = 0; i < entries.length; i++) {
        const cb = entries[i].callback;
        if (!cb) continue;
        try {
          cb(err);
        } catch (e) {
          rethrowLater(e);
        }
      }
    };
    startWrite(stream, st, entries, undefined, callback, length, true);
  }

  // The write in flight lives in the stream's write record rather than in an object of its
  // own: a write that finds the stream idle (the common case) allocates nothing. The record
  // is a short list (its slots below) made with the stream's first write.
  const kCallDone = 0;
  const kCallActive = 1;
  const kCallCallback = 2;
  const kCallLength = 3;
  const kCallSync = 4;
  function startWrite(stream, st, chunk, encoding, callback, length, batch) {
    if (st.passThrough && !batch && passesOn(stream, st)) {
      passOn(stream, st, chunk, callback, length);
      return;
    }
    st.writing = true;
    st.pendingCallbacks++;
    const call = activeWrite(stream, st, callback, length);
    const done = call[kCallDone];
    try {
      if (batch) stream._writev(chunk, done);
      else stream._write(chunk, encoding, done);
    } catch (e) {
      done(e);
    }
    call[kCallSync] = false;
  }

  // The write record, made the write in flight (completed inside the call that starts it).
  function activeWrite(stream, st, callback, length) {
    const call = st[kWriteCall] || keepHidden(st, kWriteCall, writeRecord(stream, st));
    call[kCallActive] = true;
    call[kCallCallback] = callback;
    call[kCallLength] = length;
    call[kCallSync] = true;
    return call;
  }

  // One write is in flight at a time, so its callback is one function per stream that
  // completes whichever write is in flight; a call with none in flight is a second call. A
  // write completed inside _write finishes on a later tick.
  function writeRecord(stream, st) {
    const call = [null, false, undefined, 0, false];
    call[kCallDone] = (err) => writeDone(stream, st, call, err);
    return call;
  }
  function writeDone(stream, st, call, err) {
    if (!call[kCallActive]) {
      stream.destroy(errors.multipleCallback());
      return;
    }
    call[kCallActive] = false;
    const callback = call[kCallCallback];
    call[kCallCallback] = undefined;
    st.writing = false;
    const left = st.length - call[kCallLength];
    st.length = left > 0 ? left : 0;
    // The failure counts from now, though its callback and 'error' come later: a writer that
    // writes while write() answers true must stop here.
    if (err && !st.errored) st.errored = err;
    if (!call[kCallSync]) {
      // What is queued behind starts before this write's callback runs, as in Node.
      if (!err && st.queue.length > 0) flushWrites(stream);
      afterWrite(stream, st, callback, err);
    } else if (err) defer(afterWrite, stream, st, callback, err);
    else completedAtOnce(stream, st, callback, 1);
  }

  // `count` writes with the same callback completed inside the call that started them: what
  // is queued behind goes out now, and the callbacks run later. A run of writes with the
  // same callback (none, usually) is answered by one deferred call; a different callback
  // waits for a call of its own, so callbacks of streams written in turn keep that turn.
  function completedAtOnce(stream, st, callback, count) {
    const batch = st.doneBatch;
    if (batch !== null && batch.callback === callback) batch.count += count;
    else defer(afterWrites, stream, st, (st.doneBatch = { callback, count }));
    if (st.queue.length > 0 && !st.flushing) flushWrites(stream);
  }

  // 'drain' is owed once everything written has gone out: it comes as the write that
  // emptied the stream completes, ahead of that write's callback.
  function drainIfOwed(stream, st) {
    if (!st.needDrain || st.ending || st.destroyed || st.length > 0) return;
    st.needDrain = false;
    stream.emit('drain');
  }

  function afterWrites(stream, st, batch) {
    if (st.doneBatch === batch) st.doneBatch = null;
    drainIfOwed(stream, st);
    const callback = batch.callback;
    for (let n = batch.count; n > 0; n--) {
      st.pendingCallbacks--;
      if (!callback) continue;
      try {
        callback(null);
      } catch (e) {
        rethrowLater(e);
      }
    }
    if (st.destroyed) {
      failQueued(stream, st);
      return;
    }
    if (st.queue.length === 0 && !st.needDrain && !st.ending) return;
    flushWrites(stream);
  }

  function afterWrite(stream, st, callback, err) {
    if (!err) drainIfOwed(stream, st);
    st.pendingCallbacks--;
    if (callback) {
      try {
        callback(err || null);
      } catch (e) {
        rethrowLater(e);
      }
    }
    if (err || st.destroyed) {
      stream.destroy(err);
      failQueued(stream, st);
      return;
    }
    // A write in flight, or nothing queued, no 'drain' owed and no end asked for: the flush
    // would do nothing.
    if (st.writing || (st.queue.length === 0 && !st.needDrain && !st.ending)) return;
    flushWrites(stream);
  }

  function emitFinish(stream, st) {
    if (st.destroyed) return;
    st.finished = true;
    if (st.onFinished.length > 0) {
      const callbacks = st.onFinished.splice(0);
      for (const cb of callbacks) {
        try {
          cb(null);
        } catch (e) {
          rethrowLater(e);
        }
      }
    }
    stream.emit('finish');
    if (st.autoDestroy) autoDestroyWhenDone(stream);
  }

  // _final runs once everything written has gone out, though the callbacks of writes that
  // completed at once may still be waiting; 'finish' is queued once _final called back and
  // the last of those callbacks has run.
  function finishCheck(stream) {
    const st = stream._writableState;
    if (!st.ending || st.finished || st.writing || st.queue.length > 0 || st.length > 0 || st.errored) return;
    if (st.finalCalled) {
      if (st.prefinished && !st.finishQueued && st.pendingCallbacks === 0) {
        st.finishQueued = true;
        defer(emitFinish, stream, st);
      }
      return;
    }
    st.finalCalled = true;
    let called = false;
    let sync = true;
    const onFinal = (err) => {
      if (called) return;
      called = true;
      if (err) {
        // The end() callbacks get the failure: after its 'error' and 'close' when _final
        // failed at once, ahead of them when it failed later.
        const callbacks = st.onFinished.splice(0);
        if (!sync) for (const cb of callbacks) callBack(cb, err);
        stream.destroy(err);
        if (sync) for (const cb of callbacks) defer(callWith, cb, err);
        return;
      }
      // 'finish' says everything written was flushed: a stream destroyed before then never
      // finished, so neither event comes.
      if (st.destroyed) return;
      // 'prefinish' first: an 'end' that its listener brings about (a transform's flush
      // ending its readable side) comes before 'finish'.
      st.prefinished = true;
      stream.emit('prefinish');
      finishCheck(stream);
    };
    try {
      stream._final(onFinal);
    } catch (e) {
      // Thrown after _final called back (a 'prefinish' or 'finish' listener, say): the
      // stream has finished, so the error is reported as uncaught rather than dropped.
      if (called) rethrowLater(e);
      else onFinal(e);
    }
    sync = false;
  }

  defineMethods(Writable.prototype, {
    write(chunk, encoding, callback) {
      const st = this._writableState;
      if (!st) throw errors.invalidThis('Writable');
      if (typeof encoding === 'function') {
        callback = encoding;
        encoding = undefined;
      }
      if (callback !== undefined && typeof callback !== 'function') throw errors.callback();
      if (chunk === null) throw errors.nullValues();
      // A write that can no longer go out still answers its callback: an ended stream says
      // so first; a destroyed one tells only the callback, its 'error' (if any) being out.
      if (st.ending || st.destroyed) {
        const err = st.ending ? errors.writeAfterEnd() : errors.writeDestroyed();
        if (callback) defer(callWith, callback, err);
        errorOrDestroy(this, err);
        return false;
      }
      const enc = encoding || st.defaultEncoding;
      const objectMode = st.objectMode;
      const validate = this._validateWrite;
      let data;
      let length;
      if (objectMode) {
        data = chunk;
        length = 1;
      } else if ((st.writing || st.corked || st.queue.length > 0) && typeof validate !== 'function' &&
                 waitsAsText(chunk, enc)) {
        // Queued as text, and made bytes when its write starts (a string queued with
        // 'buffer' is such a chunk).
        data = chunk;
        length = utf8Length(chunk);
      } else {
        data = normalizeChunk(chunk, enc);
        length = typeof data === 'string' ? data.length : data.byteLength;
      }
      if (typeof validate === 'function') this._validateWrite(data, length);
      st.length += length;
      const encodingOf = typeof data === 'string' && objectMode ? enc : 'buffer';
      if (st.queue.length === 0 && !st.writing && !st.corked && !st.errored) {
        startWrite(this, st, data, encodingOf, callback, length);
      } else {
        // A write with no callback whose chunk counts for its own length (bytes, or text of
        // one-byte characters) waits as the chunk alone: a record per write would be one
        // more object made and collected for each unit of a long backlog. Object mode
        // always queues records, so a chunk alone is never mistaken for one.
        if (callback === undefined && !objectMode && data.length === length) st.queue.push(data);
        else st.queue.push({ chunk: data, encoding: encodingOf, callback, length });
        // Behind a write in flight the flush would do nothing.
        if (!st.writing) flushWrites(this);
      }
      const below = st.length < st.highWaterMark;
      if (!below) st.needDrain = true;
      return below && !st.destroyed && !st.errored;
    },
    end(chunk, encoding, callback) {
      if (typeof chunk === 'function') {
        callback = chunk;
        chunk = undefined;
        encoding = undefined;
      } else if (typeof encoding === 'function') {
        callback = encoding;
        encoding = undefined;
      }
      if (callback !== undefined && typeof callback !== 'function') throw errors.callback();
      const st = this._writableState;
      if (!st) throw errors.invalidThis('Writable');
      // A late end still answers its callback: a chunk it cannot write fails as that write
      // would, and an end after the stream finished or was destroyed says so.
      let err = null;
      if (chunk !== undefined && chunk !== null) {
        if (st.ending || st.destroyed) {
          err = st.ending ? errors.writeAfterEnd() : errors.writeDestroyed();
          errorOrDestroy(this, err);
        } else {
          this.write(chunk, encoding);
        }
      }
      if (err === null) {
        if (!st.ending) {
          if (st.destroyed) return this;
          // Kept before the end starts: _final may fail inside this call.
          if (callback) st.onFinished.push(callback);
          callback = undefined;
          if (typeof this._validateEnd === 'function') this._validateEnd();
          st.ending = true;
          st.ended = true;
          st.corked = 0;
          flushWrites(this);
          finishCheck(this);
        } else if (st.finished) {
          err = errors.alreadyFinished();
        } else if (st.destroyed) {
          err = errors.destroyed();
        }
      }
      if (callback) {
        if (err !== null) defer(callWith, callback, err);
        else st.onFinished.push(callback);
      }
      return this;
    },
    cork() {
      this._writableState.corked++;
    },
    uncork() {
      const st = this._writableState;
      st.corked = Math.max(0, st.corked - 1);
      if (st.corked === 0) flushWrites(this);
    },
    setDefaultEncoding(encoding) {
      if (typeof encoding !== 'string') {
        throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "encoding" argument must be of type string.');
      }
      this._writableState.defaultEncoding = encoding;
      return this;
    },
    destroy(error) {
      const st = this._writableState;
      if (st.destroyed) return this;
      scheduleFailQueued(this, st);
      st.destroyed = true;
      return runDestroy(this, st, error);
    },
    _write(chunk, encoding, callback) {
      // A writable given only writev writes each chunk through it.
      if (typeof this._writev === 'function') this._writev([{ chunk, encoding }], callback);
      else callback(errors.notImplemented('_write()'));
    },
    _final(callback) {
      callback();
    },
    _destroy(error, callback) {
      callback(error);
    },
  }, ['write', 'cork', 'uncork', 'setDefaultEncoding', '_write', 'end', 'destroy', '_destroy']);

  writableDestroy = Writable.prototype._destroy;

  defineGetters(Writable.prototype, {
    writable() {
      const st = this._writableState;
      return !!st && !st.destroyed && !st.ended;
    },
    writableEnded() {
      return this._writableState.ended;
    },
    writableFinished() {
      return this._writableState.finished;
    },
    writableNeedDrain() {
      const st = this._writableState;
      return !st.destroyed && !st.ending && st.needDrain;
    },
    writableLength() {
      return this._writableState.length;
    },
    writableHighWaterMark() {
      return this._writableState.highWaterMark;
    },
    writableObjectMode() {
      return this._writableState.objectMode;
    },
    writableCorked() {
      return this._writableState.corked;
    },
    destroyed() {
      return this._writableState.destroyed;
    },
    closed() {
      return this._writableState.closed;
    },
    errored() {
      return this._writableState.errored;
    },
  });

  // Duplex, Transform, PassThrough

  function Duplex(options) {
    if (this === undefined || this === globalThis) return new Duplex(options);
    // What Readable's constructor does, without a call of it through Function.prototype.call.
    EventEmitter.call(this, options);
    initReadable(this, options);
    applyOptionMethods(this, options);
    initWritable(this, options);
    this.allowHalfOpen = !(options && options.allowHalfOpen === false);
    if (!this.allowHalfOpen) {
      this.once('end', () => {
        if (!this._writableState.ended) defer(() => this.end());
      });
    }
  }
  inherit(Duplex, Readable);
  for (const key of Reflect.ownKeys(Writable.prototype)) {
    if (key === 'constructor') continue;
    Object.defineProperty(Duplex.prototype, key, Object.getOwnPropertyDescriptor(Writable.prototype, key));
  }
  // Both sides close together and take the same error.
  function duplexDestroyed(stream, rs, ws, failure) {
    if (failure) {
      if (rs) rs.errored = failure;
      if (ws) ws.errored = failure;
      defer(emitError, stream, failure);
    }
    if (rs) rs.closed = true;
    if (ws) ws.closed = true;
    if ((rs && rs.emitClose) || (ws && ws.emitClose)) defer(emitClose, stream);
  }
  function finishDuplexDestroy(stream, rs, ws, error) {
    let called = false;
    const done = (err) => {
      if (called) return;
      called = true;
      duplexDestroyed(stream, rs, ws, err || error);
    };
    return done;
  }
  defineMethods(Duplex.prototype, {
    destroy(error) {
      const rs = this._readableState;
      const ws = this._writableState;
      if ((!rs || rs.destroyed) && (!ws || ws.destroyed)) return this;
      scheduleFailQueued(this, ws);
      if (rs) rs.destroyed = true;
      if (ws) ws.destroyed = true;
      if (ownDestroy(this)) {
        duplexDestroyed(this, rs, ws, error || null);
        return this;
      }
      const done = finishDuplexDestroy(this, rs, ws, error);
      try {
        this._destroy(error || null, done);
      } catch (e) {
        done(e);
      }
      return this;
    },
  }, ['destroy']);

  // What a transform hands its readable side: undefined and null are no output (null would
  // end it). Every path of a transform's output, the plain PassThrough's included, asks this.
  const isOutput = (data) => data !== undefined && data !== null;

  // The completion of a transformed write held while the output waits for its reader.
  const kHeldWrite = Symbol('heldWrite');
  // Runs the flush and ends the readable side; `callback` is absent when called for a
  // transform whose own final replaced this one, and then a flush error destroys it.
  function transformFinal(callback) {
    // The readable side ends before the writable side finishes: 'end' comes before 'finish'.
    if (typeof this._flush !== 'function' || this.destroyed) {
      this.push(null);
      if (callback) callback();
      return;
    }
    const done = (err, data) => {
      if (err) {
        if (callback) callback(err);
        else this.destroy(err);
        return;
      }
      if (isOutput(data)) this.push(data);
      this.push(null);
      if (callback) callback();
    };
    try {
      this._flush(done);
    } catch (e) {
      done(e);
    }
  }
  // A transform given its own final still flushes and ends: its final runs first, then this.
  function transformPrefinish() {
    if (this._final !== transformFinal) transformFinal.call(this);
  }
  function Transform(options) {
    if (this === undefined || this === globalThis) return new Transform(options);
    Duplex.call(this, options);
    // A transform's _read needs no first call: what its writes push goes out at once.
    this._readableState.sync = false;
    this[kHeldWrite] = null;
    if (this._final !== transformFinal) this.on('prefinish', transformPrefinish);
  }
  inherit(Transform, Duplex);
  // As with writes, one transform is in flight at a time, so the function _transform calls
  // back through is made once per stream (kept on its writable state) rather than per write.
  // Its record's slots are below; a call with no transform in flight is a second call of
  // the last one, and is ignored.
  const kTransformCall = Symbol('transformCall');
  const kTransformDone = 0;
  const kTransformActive = 1;
  const kTransformCallback = 2;
  const kTransformBefore = 3;
  function transformRecord(stream) {
    const call = [null, false, null, 0];
    call[kTransformDone] = (err, data) => transformDone(stream, call, err, data);
    return call;
  }
  function transformDone(stream, call, err, data) {
    if (!call[kTransformActive]) {
      errorOrDestroy(stream, errors.multipleCallback());
      return;
    }
    call[kTransformActive] = false;
    const callback = call[kTransformCallback];
    call[kTransformCallback] = null;
    if (err) {
      callback(err);
      return;
    }
    if (isOutput(data)) stream.push(data);
    // Output that reached the readable side's mark holds the write until _read asks for
    // more: the writable side then fills, write() answers false, and a transform nobody
    // reads stops taking data. A write that added nothing, or comes after end(), completes.
    const rs = stream._readableState;
    if (rs.length < rs.highWaterMark || rs.length === call[kTransformBefore] || stream._writableState.ended) {
      callback();
    } else {
      stream[kHeldWrite] = callback;
    }
  }
  defineMethods(Transform.prototype, {
    _write(chunk, encoding, callback) {
      const ws = this._writableState;
      const call = ws[kTransformCall] || keepHidden(ws, kTransformCall, transformRecord(this));
      call[kTransformActive] = true;
      call[kTransformCallback] = callback;
      call[kTransformBefore] = this._readableState.length;
      const done = call[kTransformDone];
      try {
        this._transform(chunk, encoding, done);
      } catch (e) {
        done(e);
      }
    },
    _read() {
      const held = this[kHeldWrite];
      if (held !== null && held !== undefined) {
        this[kHeldWrite] = null;
        held();
      }
    },
    _final: transformFinal,
    _transform(chunk, encoding, callback) {
      callback(errors.notImplemented('_transform()'));
    },
  }, ['_final', '_transform', '_write', '_read']);

  transformWrite = Transform.prototype._write;

  function PassThrough(options) {
    if (this === undefined || this === globalThis) return new PassThrough(options);
    Transform.call(this, options);
    this._writableState.passThrough = true;
  }
  inherit(PassThrough, Transform);
  defineMethods(PassThrough.prototype, {
    _transform(chunk, encoding, callback) {
      callback(null, chunk);
    },
  }, ['_transform']);
  passThroughTransform = PassThrough.prototype._transform;

  // pipeline and finished

  // When a stream counts as done, for finished(), pipeline(), async iteration and a late
  // pipe(): a readable side once 'end' was emitted (or, `loose`, once it ended with nothing
  // left to read), a writable side once 'finish' was (or, `loose`, once it ended with
  // nothing left to write). A side the stream lacks is done.
  function streamDone(stream, readableSide, writableSide, loose) {
    const rs = stream._readableState;
    const ws = stream._writableState;
    if (readableSide && rs && !rs.endEmitted && !(loose && rs.ended && rs.length === 0)) return false;
    if (writableSide && ws && !ws.finished && !(loose && ws.ending && ws.length === 0)) return false;
    return true;
  }

  function finished(stream, options, callback) {
    if (typeof options === 'function') {
      callback = options;
      options = undefined;
    }
    if (typeof callback !== 'function') throw errors.callback();
    options = options || {};
    // An http message is a duplex, but only one side carries it: a message being written
    // (it has headers to set) is done when it finishes, a message being read (it has an
    // http version and a completion flag) when it ends; its other side never does either.
    const outgoing = typeof stream.setHeader === 'function' && typeof stream.getHeader === 'function';
    const incoming = !outgoing && 'httpVersion' in stream && 'complete' in stream;
    const rs = stream._readableState;
    const ws = stream._writableState;
    const readableSide = options.readable === undefined ? !outgoing && (!!rs || !ws) : options.readable !== false;
    const writableSide = options.writable === undefined ? !incoming && (!!ws || !rs) : options.writable !== false;
    const state = ws || rs;
    // A stream watched whole that will emit 'close' is done with its 'close': the callback
    // comes after it, so whoever is called back finds the stream closed.
    const waitsForClose = !outgoing && !incoming && readableSide === !!rs && writableSide === !!ws &&
      !!state && state.autoDestroy && state.emitClose && !state.closed;
    let called = false;
    const call = (err) => {
      if (called) return;
      called = true;
      callback.call(stream, err);
    };
    const onDone = () => {
      if (!waitsForClose && streamDone(stream, readableSide, writableSide)) call();
    };
    const onError = (err) => call(err);
    const onClose = () => {
      const err = (ws && ws.errored) || (rs && rs.errored);
      if (err) call(err);
      else if (!streamDone(stream, readableSide, writableSide, true)) call(errors.prematureClose());
      else call();
    };
    stream.on('end', onDone);
    stream.on('finish', onDone);
    stream.on('error', onError);
    stream.on('close', onClose);
    // A late caller is answered as the stream stands: a closed stream gets no more events.
    if ((rs && rs.closed) || (ws && ws.closed)) defer(onClose);
    else if (!waitsForClose && streamDone(stream, readableSide, writableSide)) defer(call);
    return () => {
      stream.removeListener('end', onDone);
      stream.removeListener('finish', onDone);
      stream.removeListener('error', onError);
      stream.removeListener('close', onClose);
    };
  }

  // Every member is watched as finished() watches it; the first failure, or a member that
  // closes before it is done, destroys every member not yet done, and the callback comes
  // once every member has settled.
  function pipeline(...args) {
    const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
    const streams = args.length === 1 && Array.isArray(args[0]) ? args[0] : args;
    if (streams.length < 2) {
      throw codedError(TypeError, 'ERR_MISSING_ARGS', 'The "streams" argument must be specified');
    }
    let error;
    let pending = streams.length;
    const settled = streams.map(() => false);
    const settle = (i, err) => {
      settled[i] = !err;
      // A real failure says more than the premature close it brings about elsewhere.
      if (err && (!error || error.code === 'ERR_STREAM_PREMATURE_CLOSE')) error = err;
      if (error) {
        for (let k = 0; k < streams.length; k++) {
          if (settled[k]) continue;
          settled[k] = true;
          const s = streams[k];
          if (!s.destroyed) s.destroy(error);
        }
      }
      if (--pending === 0 && callback) defer(callWith, callback, error);
    };
    const last = streams.length - 1;
    streams.forEach((s, i) => {
      finished(s, { readable: i < last, writable: i > 0 }, (err) => settle(i, err));
    });
    for (let i = 0; i < last; i++) streams[i].pipe(streams[i + 1]);
    return streams[last];
  }
  const promises = {
    pipeline(...streams) {
      return new Promise((resolve, reject) => {
        pipeline(...streams, (err) => (err ? reject(err) : resolve(undefined)));
      });
    },
    finished(stream, options) {
      return new Promise((resolve, reject) => {
        finished(stream, options, (err) => (err ? reject(err) : resolve(undefined)));
      });
    },
  };

  Object.assign(Stream, {
    isDestroyed: (s) => !!(s && s.destroyed),
    isErrored: (s) => (s && s.errored) || null,
    isReadable: (s) => !!(s && s.readable),
    isWritable: (s) => !!(s && s.writable),
    Readable,
    Writable,
    Duplex,
    Transform,
    PassThrough,
    pipeline,
    finished,
    destroy: (s, err) => s.destroy(err),
    setDefaultHighWaterMark(objectMode, value) {
      validateHighWaterMark(value);
      if (objectMode) {
        defaultObjectHighWaterMark = value;
      } else {
        defaultByteHighWaterMark = value;
        keepByteHighWaterMark(value);
      }
    },
    getDefaultHighWaterMark(objectMode) {
      return objectMode ? defaultObjectHighWaterMark : defaultByteHighWaterMark;
    },
    promises,
    Stream,
  });
  return Stream;
});
