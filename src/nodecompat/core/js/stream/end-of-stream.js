// When a stream counts as done, and finished(), which every helper that waits for a stream
// (pipeline, async iteration, a late pipe) asks rather than judging for itself.
// Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    defer, errors
  } = S;

  // pipeline and finished

  // When a stream counts as done, for finished(), pipeline(), async iteration and a late
  // pipe(): a readable side once 'end' was emitted (or, `loose`, once it ended with nothing
  // left to read), a writable side once 'finish' was (or, `loose`, once it ended with
  // nothing left to write). A side the stream lacks is done. With `loose` set to
  // endCalled, a writable side counts as done once end() was called: a stream left at
  // that point is closed, not aborted.
  const endCalled = 'endCalled';
  function streamDone(stream, readableSide, writableSide, loose) {
    const rs = stream._readableState;
    const ws = stream._writableState;
    const ended = loose === endCalled;
    if (readableSide && rs && !rs.endEmitted && !(loose && !ended && rs.ended && rs.length === 0)) return false;
    if (writableSide && ws && !ws.finished && !(ended ? ws.ending : loose && ws.ending && ws.length === 0)) {
      return false;
    }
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

  Object.assign(S, {
    endCalled, streamDone, finished
  });
});
