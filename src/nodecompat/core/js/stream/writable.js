// The Writable class: its state, its queue of writes, the write in flight, _final,
// 'finish' and end(). Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    EventEmitter, Stream, applyOptionMethods, autoDestroyWhenDone, bufferClass, callBack, callWith,
    closeOptions, codedError, defer, defineGetters, defineMethods, emitDrain, errorOrDestroy,
    errors, failQueued, highWaterMark, inherit, kWriteCall, keepHidden, keepStateRecords,
    newWritableState, normalizeChunk, queueRecord, readableStateRecord, rethrowLater, runDestroy,
    scheduleFailQueued, utf8Length, waitsAsText
  } = S;
  // Defined by the pieces loaded after this one, and bound once all are loaded.
  let
    passBacklog, passOn, passesOn;
  S.linkers.push(() => {
    ({ passBacklog, passOn, passesOn } = S);
  });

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
    if (st.destroyed || st.writing || st.flushing || st.errored) return;
    // Corking holds back queued writes only: a stream with none still drains and finishes
    // (a cork() after end() does not stop the end).
    if (st.queue.length === 0) {
      if (st.needDrain && !st.ending && st.length === 0 && st.pendingCallbacks === 0) {
        st.needDrain = false;
        defer(emitDrain, stream);
      }
      finishCheck(stream);
      return;
    }
    if (st.corked) return;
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
          else startWrite(stream, st, typeof entry === 'string' ? bufferClass().from(entry) : entry, 'buffer', undefined, length);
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
    return typeof chunk === 'string' && !st.objectMode ? bufferClass().from(chunk) : chunk;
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
    // An exception from _write goes to the caller of write(), as a listener's does through a
    // pass-through: the write stays in flight, and later ones queue behind it.
    if (batch) stream._writev(chunk, done);
    else stream._write(chunk, encoding, done);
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
    if (err) {
      if (!st.errored) st.errored = err;
      // The readable side of a duplex fails with it: it takes no more pushes.
      const rs = stream._readableState;
      if (rs && !rs.errored) rs.errored = err;
    }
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
    // Without a callback there is nothing to answer: such a write is done as it completes,
    // and an end() that follows finds nothing pending. The deferred step still comes, for
    // a 'drain' the write may owe.
    if (callback === undefined) {
      st.pendingCallbacks -= count;
      count = 0;
    }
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

  // A stream with a _final of its own that called back has flushed everything: its queued
  // 'finish' comes even if the stream is destroyed before it (a write after end, say).
  // Without one, 'finish' is decided when it is due.
  function emitFinish(stream, st) {
    if (st.destroyed && !hasOwnFinal(stream)) return;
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
  // the last of those callbacks has run, or at once for a stream with a _final of its own
  // (see hasOwnFinal).
  function finishCheck(stream) {
    const st = stream._writableState;
    if (!st.ending || st.finished || st.writing || st.queue.length > 0 || st.length > 0 || st.errored) return;
    if (st.finalCalled) {
      if (st.prefinished && !st.finishQueued && (st.pendingCallbacks === 0 || hasOwnFinal(stream))) {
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

  // The completions still waiting were queued before anything queued now, so they run
  // ahead of a 'finish' queued now all the same. A stream with a _final of its own (a
  // transform's flush, say) queues it as _final calls back, as its end is a step of its
  // own; without one, a write callback of the program's own puts its turn before 'finish'.
  function hasOwnFinal(stream) {
    return stream._final !== Writable.prototype._final;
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
        // A stream that failed does not start ending: it answers as a destroyed one.
        if (!st.ending && !st.errored && st.destroyed) {
          // A destroyed stream counts as ended (`writableEnded`), as in Node, and nothing
          // will finish it: its callback is told so.
          st.ending = true;
          st.ended = true;
          err = errors.destroyed();
        } else if (!st.ending && !st.errored) {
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

  const writableDestroy = Writable.prototype._destroy;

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

  Object.assign(S, {
    writableStateRecord, initWritable, Writable, flushWrites, isBareChunk, queuedChunk, writeBatch,
    kCallDone, kCallActive, kCallCallback, kCallLength, kCallSync, startWrite, activeWrite,
    writeRecord, writeDone, completedAtOnce, drainIfOwed, afterWrites, afterWrite, emitFinish,
    finishCheck, writableDestroy
  });
});
