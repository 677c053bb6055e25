// How a stream is destroyed and closed, and how it answers what still waits on it: the
// 'error' and 'close' a destroy emits, the misuse that destroys a stream that destroys
// itself when done, and the queued writes and end() callbacks a destroyed writable side
// fails. Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    codedError, defer, emitClose, emitError, errors, rethrowLater
  } = S;
  // Defined by the pieces loaded after this one, and bound once all are loaded.
  let
    endCalled, isBareChunk, readableDestroy, streamDone, writableDestroy;
  S.linkers.push(() => {
    ({ endCalled, isBareChunk, readableDestroy, streamDone, writableDestroy } = S);
  });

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
      defer(emitClose, stream);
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
  // The classes' own push, _write and _transform, set where they are defined.
  const ownDestroy = (stream) => {
    const destroy = stream._destroy;
    return destroy === readableDestroy || destroy === writableDestroy;
  };
  function runDestroy(stream, st, error) {
    if (ownDestroy(stream)) {
      destroyed(stream, st, error || null);
      return stream;
    }
    // The error is the stream's from the call on, while its own _destroy is still at work.
    if (error && !st.errored) st.errored = error;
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

  function abortError() {
    const err = codedError(Error, 'ABORT_ERR', 'The operation was aborted');
    err.name = 'AbortError';
    return err;
  }
  // A stream left before it was done is destroyed as aborted; one that is done just closes.
  function destroyUnfinished(stream, err) {
    if (!stream || stream.destroyed) return;
    if (!err && !streamDone(stream, true, true, endCalled)) err = abortError();
    stream.destroy(err);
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
    defer(emitClose, stream);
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

  Object.assign(S, {
    destroyed, errorOrDestroy, autoDestroyWhenDone, finishDestroy, ownDestroy, runDestroy,
    failQueued, callBack, scheduleFailQueued, abortError, destroyUnfinished, duplexDestroyed,
    finishDuplexDestroy
  });
});
