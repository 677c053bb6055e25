// The `stream` builtin. The classes are written in the files of stream/ (destroy,
// end-of-stream, readable, from, writable, duplex, pipeline), each a function of the shared
// scope this script builds and loads through `natives.piece`; this one holds what they all
// use (errors, chunks and decoders, options) and the Stream class.
// The completion value is a function that takes the context's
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
    notBytes: () => codedError(TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "buf" argument must be an instance of Buffer, TypedArray, or DataView.'),
    unshiftAfterEnd: () => codedError(Error, 'ERR_STREAM_UNSHIFT_AFTER_END_EVENT', 'stream.unshift() after end event'),
  };

  // What deferred calls do: each calls with exactly the arguments the event or callback has.
  // A readable side hands out no more 'data' once its 'close' or 'error' was emitted (see
  // dataStopped): until then, what it buffered still goes to whoever reads it.
  const emitClose = (stream) => {
    const rs = stream._readableState;
    const ws = stream._writableState;
    if (rs) rs.closeEmitted = true;
    if ((rs && rs.emitClose) || (ws && ws.emitClose)) stream.emit('close');
  };
  const emitError = (stream, err) => {
    const rs = stream._readableState;
    if (rs) rs.errorEmitted = true;
    stream.emit('error', err);
  };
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

  // The shared scope of the pieces below: what this script defines, then what each piece
  // adds in turn. A piece takes what the pieces before it define as it loads, and what
  // later ones define once all are loaded (its linker).
  const S = {
    linkers: [],
    keepStateRecords, newReadableState, newWritableState, keepByteHighWaterMark, codedError,
    errors, emitClose, emitError, emitDrain, callWith, kWriteCall, hiddenValue, keepHidden,
    rethrowLater, hasBuffer, utf8Encode, utf8Decode, copyBytes, bufferClass, normalizeChunk,
    waitsAsText, utf8Length, chunkLength, bufferEncodings, heldBack, bufferDecoder, textDecoder,
    makeDecoder, highWaterMark, validateHighWaterMark, applyOptionMethods, defineGetters,
    defineMethods, inherit, Stream, EventEmitter, Fifo, natives, defer
  };
  for (const name of ['destroy', 'end-of-stream', 'readable', 'from', 'writable', 'duplex', 'pipeline']) natives.piece(name)(S);
  for (const link of S.linkers) link();
  const { Readable, Writable, Duplex, Transform, PassThrough, pipeline, finished, promises } = S;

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
