// The zlib module over its native object: the deflate family under the Node names in
// synchronous, callback and stream forms, crc32 and the constants. The text's value is a
// function of (native, Buffer, Transform) returning the exports.
(function (native, Buffer, Transform) {
  'use strict';

  const defer = typeof queueMicrotask === 'function'
    ? queueMicrotask
    : (fn) => { Promise.resolve().then(fn); };

  const DEFAULT_MAX_OUTPUT = 268435456;  // 256 MiB
  const LARGEST_MAX_OUTPUT = 4294967295;

  function toInput(value) {
    if (typeof value === 'string') return Buffer.from(value, 'utf8');
    if (value instanceof ArrayBuffer) return Buffer.from(value);
    if (ArrayBuffer.isView(value)) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    throw new TypeError('input must be a string, Buffer, ArrayBuffer, or ArrayBufferView');
  }

  function checkOptions(options) {
    if (!options) options = {};
    let level = -1;
    if (options.level !== undefined) {
      level = Number(options.level);
      if (!Number.isInteger(level) || level < -1 || level > 9) throw new RangeError('level must be between -1 and 9');
    }
    let maxOutputLength = DEFAULT_MAX_OUTPUT;
    if (options.maxOutputLength !== undefined) {
      maxOutputLength = Number(options.maxOutputLength);
      if (!Number.isSafeInteger(maxOutputLength) || maxOutputLength < 1 || maxOutputLength > LARGEST_MAX_OUTPUT) {
        throw new RangeError('maxOutputLength must be between 1 and 4294967295');
      }
    }
    return { level, maxOutputLength };
  }

  function runSync(kind, value, options) {
    const { level, maxOutputLength } = checkOptions(options);
    try {
      return native.transform(kind, toInput(value), level, maxOutputLength);
    } catch (error) {
      if (error !== null && typeof error === 'object') {
        if (error.code === undefined) {
          error.code = String(error.message).includes('maxOutputLength') ? 'ERR_BUFFER_TOO_LARGE' : 'Z_DATA_ERROR';
        }
        if (error.errno === undefined) error.errno = error.code;
      }
      throw error;
    }
  }

  function runWithCallback(kind, value, options, callback) {
    if (typeof options === 'function') {
      callback = options;
      options = undefined;
    }
    if (typeof callback !== 'function') throw new TypeError('callback must be a function');
    defer(() => {
      let result;
      try {
        result = runSync(kind, value, options);
      } catch (error) {
        callback(error);
        return;
      }
      callback(null, result);
    });
  }

  // The stream forms collect their input and transform it once, when the writable side
  // ends. They work through their own _transform and _flush, as any transform does, so a
  // subclass that overrides either sees every chunk and the end: the flush hands
  // _transform an empty last chunk, the one that makes the output. Each chunk is copied as
  // it is stored: the writer may reuse its buffer as soon as the chunk's callback has run.
  const kKind = Symbol('zlibKind');
  const kOptions = Symbol('zlibOptions');
  const kChunks = Symbol('zlibChunks');
  const kFinishing = Symbol('zlibFinishing');
  class ZlibBase extends Transform {
    constructor(kind, options) {
      super();
      this[kKind] = kind;
      this[kOptions] = options;
      this[kChunks] = [];
      this[kFinishing] = false;
      this.bytesWritten = 0;
    }
    _transform(chunk, encoding, callback) {
      const bytes = Buffer.from(toInput(chunk));
      if (bytes.length > 0) {
        this[kChunks].push(bytes);
        this.bytesWritten += bytes.length;
      }
      if (!this[kFinishing]) {
        callback();
        return;
      }
      let result;
      try {
        result = runSync(this[kKind], Buffer.concat(this[kChunks]), this[kOptions]);
      } catch (error) {
        callback(error);
        return;
      }
      this[kChunks] = [];
      callback(null, result);
    }
    _flush(callback) {
      this[kFinishing] = true;
      this._transform(Buffer.alloc(0), '', callback);
    }
  }

  function makeStreamClass(name, kind) {
    const StreamClass = class extends ZlibBase {
      constructor(options) {
        super(kind, options);
      }
    };
    Object.defineProperty(StreamClass, 'name', { value: name });
    return StreamClass;
  }

  const exportsObject = {};
  const KINDS = [
    ['Deflate', 'deflate'], ['Inflate', 'inflate'], ['DeflateRaw', 'deflateRaw'], ['InflateRaw', 'inflateRaw'],
    ['Gzip', 'gzip'], ['Gunzip', 'gunzip'], ['Unzip', 'unzip'],
  ];
  for (const [name, kind] of KINDS) {
    const StreamClass = makeStreamClass(name, kind);
    exportsObject[name] = StreamClass;
    exportsObject['create' + name] = (options) => new StreamClass(options);
    exportsObject[kind + 'Sync'] = (value, options) => runSync(kind, value, options);
    exportsObject[kind] = (value, options, callback) => runWithCallback(kind, value, options, callback);
  }

  exportsObject.crc32 = (value, initial = 0) => native.crc32(toInput(value), Number(initial) >>> 0);

  const constants = {
    Z_NO_FLUSH: 0, Z_PARTIAL_FLUSH: 1, Z_SYNC_FLUSH: 2, Z_FULL_FLUSH: 3, Z_FINISH: 4, Z_BLOCK: 5,
    Z_OK: 0, Z_STREAM_END: 1, Z_NEED_DICT: 2, Z_ERRNO: -1, Z_STREAM_ERROR: -2, Z_DATA_ERROR: -3,
    Z_MEM_ERROR: -4, Z_BUF_ERROR: -5, Z_VERSION_ERROR: -6,
    Z_NO_COMPRESSION: 0, Z_BEST_SPEED: 1, Z_BEST_COMPRESSION: 9, Z_DEFAULT_COMPRESSION: -1,
    Z_FILTERED: 1, Z_HUFFMAN_ONLY: 2, Z_RLE: 3, Z_FIXED: 4, Z_DEFAULT_STRATEGY: 0,
    DEFLATE: 1, INFLATE: 2, GZIP: 3, GUNZIP: 4, DEFLATERAW: 5, INFLATERAW: 6, UNZIP: 7,
  };
  exportsObject.constants = constants;
  Object.assign(exportsObject, constants);

  const codes = {};
  for (const name of ['Z_OK', 'Z_STREAM_END', 'Z_NEED_DICT', 'Z_ERRNO', 'Z_STREAM_ERROR', 'Z_DATA_ERROR',
    'Z_MEM_ERROR', 'Z_BUF_ERROR', 'Z_VERSION_ERROR']) {
    codes[name] = constants[name];
    codes[constants[name]] = name;
  }
  exportsObject.codes = codes;
  return exportsObject;
})
