// File streams over the promise forms of the file system: every file access goes
// through `promises.open` and the FileHandle methods, so the work runs on the fs pool and
// its results arrive on the script thread. The completion value is a function that takes
// the `fs` object, its `promises` object, the stream module, Buffer, and how Node names an
// unexpected value in its argument errors (`describe`) and a number in its range errors
// (`figure`).
(function (fs, promises, stream, Buffer, describe, figure) {
  'use strict';

  const { Readable, Writable } = stream;

  function normalise(options, defaults) {
    if (typeof options === 'string') options = { encoding: options };
    return Object.assign({}, defaults, options == null ? undefined : options);
  }

  function codedError(Ctor, code, message) {
    const error = new Ctor(message);
    error.code = code;
    return error;
  }

  // A byte offset of a read range: a whole number from 0 to 2^53 - 1.
  function validateOffset(value, name) {
    if (typeof value !== 'number') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE',
        `The "${name}" argument must be of type number. Received ${describe(value)}`);
    }
    if (!Number.isInteger(value)) {
      throw codedError(RangeError, 'ERR_OUT_OF_RANGE',
        `The value of "${name}" is out of range. It must be an integer. Received ${figure(value)}`);
    }
    if (value < 0 || value > Number.MAX_SAFE_INTEGER) {
      throw codedError(RangeError, 'ERR_OUT_OF_RANGE',
        `The value of "${name}" is out of range. It must be >= 0 && <= ${Number.MAX_SAFE_INTEGER}. ` +
        `Received ${figure(value)}`);
    }
  }

  function inherit(Derived, Base) {
    Object.setPrototypeOf(Derived.prototype, Base.prototype);
    Object.setPrototypeOf(Derived, Base);
    Object.defineProperty(Derived.prototype, 'constructor', {
      value: Derived,
      writable: true,
      configurable: true,
      enumerable: false,
    });
  }

  // The handle a stream works on: a FileHandle given as `fd`, one made for a numeric
  // `fd` (at once, so a descriptor that is not open makes the constructor throw), or the
  // file opened in the background.
  function openHandle(stream, path, options) {
    const fd = options.fd;
    if (fd !== undefined && fd !== null) {
      if (typeof fd === 'number') return Promise.resolve(fs._fileHandle(fd));
      if (typeof fd === 'object' && typeof fd.read === 'function') return Promise.resolve(fd);
      return Promise.reject(new TypeError('options.fd must be a file descriptor or FileHandle'));
    }
    return promises.open(path, options.flags, options.mode);
  }

  function startOpening(stream, path, options) {
    stream._openWaiters = [];
    openHandle(stream, path, options).then(
      (handle) => {
        const waiters = stream._openWaiters.splice(0);
        if (stream.destroyed) {
          handle.close().catch(() => {});
          return;
        }
        stream._fileHandle = handle;
        stream.fd = handle.fd;
        stream.pending = false;
        stream._opening = false;
        stream.emit('open', stream.fd);
        stream.emit('ready');
        for (const waiter of waiters) waiter(null);
        if (stream._readRequested) stream._read(stream.readableHighWaterMark);
      },
      (error) => {
        const waiters = stream._openWaiters.splice(0);
        stream._opening = false;
        stream.destroy(error);
        // What waited for the file hears of the failure too, so no caller is left waiting.
        for (const waiter of waiters) waiter(error);
      });
  }

  // Calls `waiter` once the file is open (with null) or failed to open (with the error);
  // not at all when the stream is destroyed while the file is still opening.
  function whenOpen(stream, waiter) {
    stream._openWaiters.push(waiter);
  }

  // Takes the handle away and closes it unless the stream leaves its file open.
  function destroyHandle(stream, error, callback) {
    const handle = stream._fileHandle;
    stream._fileHandle = null;
    stream.fd = null;
    stream.pending = false;
    if (!handle || !stream._autoClose) {
      callback(error);
      return;
    }
    handle.close().then(
      () => callback(error),
      (closeError) => callback(error || closeError));
  }

  function closeStream(stream, callback) {
    if (typeof callback === 'function') stream.once('close', callback);
  }

  function ReadStream(path, options) {
    if (!(this instanceof ReadStream)) return new ReadStream(path, options);
    const opts = normalise(options, {
      flags: 'r',
      mode: 0o666,
      autoClose: true,
      emitClose: true,
      start: 0,
      end: Infinity,
      highWaterMark: 64 * 1024,
    });
    // Checked before anything starts: a bad range would otherwise fail inside a read,
    // where no caller can catch it.
    if (opts.start !== undefined) validateOffset(opts.start, 'start');
    if (opts.end !== undefined && opts.end !== Infinity) validateOffset(opts.end, 'end');
    // The stream closes itself (below) when it closes its file; one left open stays whole.
    opts.autoDestroy = false;
    Readable.call(this, opts);
    this.path = path;
    this.fd = null;
    this.pending = true;
    this.bytesRead = 0;
    this._fileHandle = null;
    this._position = opts.start === undefined ? 0 : opts.start;
    this._end = opts.end === undefined ? Infinity : opts.end;
    this._autoClose = opts.autoClose !== false;
    this._opening = true;
    this._readingFile = false;
    this._readRequested = false;
    if (this._autoClose) this.once('end', () => this.destroy());
    startOpening(this, path, opts);
  }
  inherit(ReadStream, Readable);

  ReadStream.prototype._read = function (size) {
    if (this._opening) {
      this._readRequested = true;
      return;
    }
    if (!this._fileHandle || this._readingFile || this.destroyed) return;
    if (this._position > this._end) {
      this.push(null);
      return;
    }
    let requested = 65536;
    for (const candidate of [Number(size), this.readableHighWaterMark, 65536]) {
      if (typeof candidate === 'number' && candidate !== 0 && !Number.isNaN(candidate)) {
        requested = candidate;
        break;
      }
    }
    requested = Math.max(1, requested);
    const amount = this._end === Infinity ? requested : Math.min(requested, this._end - this._position + 1);
    if (amount <= 0) {
      this.push(null);
      return;
    }
    let buffer;
    let reading;
    try {
      buffer = Buffer.allocUnsafe(amount);
      reading = this._fileHandle.read(buffer, 0, amount, this._position);
    } catch (error) {
      this.destroy(error);
      return;
    }
    this._readingFile = true;
    reading.then(
      (result) => {
        this._readingFile = false;
        if (this.destroyed) return;
        const count = result.bytesRead;
        if (count === 0) {
          this.push(null);
          return;
        }
        this._position += count;
        this.bytesRead += count;
        this.push(buffer.subarray(0, count));
      },
      (error) => {
        this._readingFile = false;
        this.destroy(error);
      });
  };

  ReadStream.prototype._destroy = function (error, callback) {
    destroyHandle(this, error, callback);
  };

  ReadStream.prototype.close = function (callback) {
    closeStream(this, callback);
    this.destroy();
    return this;
  };

  function WriteStream(path, options) {
    if (!(this instanceof WriteStream)) return new WriteStream(path, options);
    const opts = normalise(options, {
      flags: 'w',
      mode: 0o666,
      autoClose: true,
      emitClose: true,
      start: undefined,
      highWaterMark: 16 * 1024,
    });
    if (opts.start !== undefined) validateOffset(opts.start, 'start');
    opts.autoDestroy = false;
    Writable.call(this, opts);
    // String chunks written without an encoding are taken in this one.
    if (opts.defaultEncoding !== undefined) this.setDefaultEncoding(opts.defaultEncoding);
    this.path = path;
    this.fd = null;
    this.pending = true;
    this.bytesWritten = 0;
    this._fileHandle = null;
    this._position = opts.start === undefined ? null : opts.start;
    this._autoClose = opts.autoClose !== false;
    this._opening = true;
    if (this._autoClose) this.once('finish', () => this.destroy());
    startOpening(this, path, opts);
  }
  inherit(WriteStream, Writable);

  WriteStream.prototype._write = function (chunk, encoding, callback) {
    writeChunks(this, [{ chunk, encoding }], callback);
  };

  // Writes queued behind the one in flight arrive together and go to the file as one write
  // of their bytes (in slices of about kBatchBytes, so a long backlog is not copied whole at
  // once), rather than one trip through the fs pool each.
  WriteStream.prototype._writev = function (chunks, callback) {
    writeChunks(this, chunks, callback);
  };

  const kBatchBytes = 1024 * 1024;

  const bytesOf = ({ chunk, encoding }) => (typeof chunk === 'string' ? Buffer.from(chunk, encoding) : chunk);

  function writeChunks(stream, chunks, callback) {
    if (stream._opening) {
      whenOpen(stream, (error) => (error ? callback(error) : writeChunks(stream, chunks, callback)));
      return;
    }
    let next = 0;
    const writeSlice = () => {
      if (next === chunks.length) {
        callback();
        return;
      }
      const first = bytesOf(chunks[next++]);
      let slice = first;
      if (next < chunks.length && first.byteLength < kBatchBytes) {
        const parts = [first];
        let bytes = first.byteLength;
        while (next < chunks.length && bytes < kBatchBytes) {
          const part = bytesOf(chunks[next++]);
          parts.push(part);
          bytes += part.byteLength;
        }
        slice = Buffer.concat(parts, bytes);
      }
      writeAll(stream, slice, 0, writeSlice, callback);
    };
    writeSlice();
  }

  // The system may take part of a write: the rest goes in the next, so no byte is dropped.
  function writeAll(stream, bytes, offset, done, fail) {
    if (!stream._fileHandle) {
      fail(new Error('EBADF: bad file descriptor, write'));
      return;
    }
    let writing;
    try {
      writing = stream._fileHandle.write(bytes, offset, bytes.byteLength - offset, stream._position);
    } catch (error) {
      fail(error);
      return;
    }
    writing.then(
      (result) => {
        const written = result.bytesWritten;
        stream.bytesWritten += written;
        if (stream._position !== null) stream._position += written;
        if (written > 0 && offset + written < bytes.byteLength) writeAll(stream, bytes, offset + written, done, fail);
        else done();
      },
      (error) => fail(error));
  }

  // A stream ended before its file is open finishes only once the file is there: 'finish'
  // and 'close' then mean the file exists (created or truncated as the flags say), and an
  // open failure (ENOENT, EISDIR, EEXIST) is the stream's error rather than lost.
  WriteStream.prototype._final = function (callback) {
    if (this._opening) whenOpen(this, (error) => { if (!error) callback(); });
    else callback();
  };

  WriteStream.prototype._destroy = function (error, callback) {
    destroyHandle(this, error, callback);
  };

  WriteStream.prototype.close = function (callback) {
    closeStream(this, callback);
    if (!this.writableEnded) {
      this.end();
    } else {
      this.destroy();
    }
    return this;
  };

  return {
    ReadStream,
    WriteStream,
    createReadStream: (path, options) => new ReadStream(path, options),
    createWriteStream: (path, options) => new WriteStream(path, options),
  };
})
