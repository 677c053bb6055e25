// Duplex, Transform and PassThrough, and the plain PassThrough's path that hands written
// chunks straight to its readable side under the same rule as its transform's output.
// Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    EventEmitter, Readable, Writable, activeWrite, addChunk, afterBuffered, applyOptionMethods,
    bufferClass, completedAtOnce, defer, defineMethods, duplexDestroyed, errorOrDestroy, errors,
    finishDuplexDestroy, inherit, initReadable, initWritable, kCallDone, kCallSync, keepHidden,
    maybeReadMore, ownDestroy, readablePush, scheduleFailQueued
  } = S;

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
      if (error) {
        if (rs && !rs.errored) rs.errored = error;
        if (ws && !ws.errored) ws.errored = error;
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
    // reads stops taking data, and does not finish. A write that added nothing, or whose
    // output side has ended, completes.
    const rs = stream._readableState;
    if (rs.length < rs.highWaterMark || rs.length === call[kTransformBefore] || rs.ended) {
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
      // Not caught, as a _write's: see startWrite.
      this._transform(chunk, encoding, call[kTransformDone]);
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

  const transformWrite = Transform.prototype._write;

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
  const passThroughTransform = PassThrough.prototype._transform;

  // A PassThrough whose write, transform and push are its classes' own, with the same mode on
  // both sides, hands each chunk on unchanged: passOn does what those calls would.
  function passesOn(stream, ws) {
    return stream._write === transformWrite && stream._transform === passThroughTransform &&
      stream.push === readablePush && ws.objectMode === stream._readableState.objectMode &&
      (ws.objectMode || bufferClass() !== undefined);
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
    if (rs.length < rs.highWaterMark || rs.length === before || rs.ended) {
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
    const moved = queue.moveChunks(rs.buffer, rs.highWaterMark - rs.length);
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

  Object.assign(S, {
    Duplex, isOutput, kHeldWrite, transformFinal, transformPrefinish, Transform, kTransformCall,
    kTransformDone, kTransformActive, kTransformCallback, kTransformBefore, transformRecord,
    transformDone, transformWrite, PassThrough, passThroughTransform, passesOn, passOn,
    passBacklog
  });
});
