// pipeline() and the promise forms of pipeline() and finished().
// Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    callWith, codedError, defer, errors, finished, streamDone
  } = S;

  // Each pipe between two members is watched from both ends, its source's readable side and
  // its destination's writable side, and a destination that closes before its source ended
  // is a premature close; the pipeline also hears every member's own failure. The first
  // failure (a real one replaces a premature close) destroys every member not yet done. The
  // callback comes once as many reports came in as there are watched ends: a failure
  // reported twice (as a member's 'error' and by its watcher) or a premature close brings
  // it sooner, with the failure known then, while the members it destroyed may still be
  // closing (a source whose _destroy awaits its iterator).
  function pipeline(...args) {
    const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
    const streams = args.length === 1 && Array.isArray(args[0]) ? args[0] : args;
    if (streams.length < 2) {
      throw codedError(TypeError, 'ERR_MISSING_ARGS', 'The "streams" argument must be specified');
    }
    let error;
    let reports = 2 * (streams.length - 1);
    let answered = false;
    // A member closed, or done on the sides the pipeline uses, is not destroyed by a failure.
    const done = streams.map(() => false);
    const report = (err) => {
      const last = --reports === 0;
      if (err && (!error || error.code === 'ERR_STREAM_PREMATURE_CLOSE')) error = err;
      if (!error && !last) return;
      if (error) {
        for (let k = 0; k < streams.length; k++) {
          if (done[k]) continue;
          done[k] = true;
          if (!streams[k].destroyed) streams[k].destroy(error);
        }
      }
      if (last && !answered) {
        answered = true;
        if (callback) defer(callWith, callback, error);
      }
    };
    const last = streams.length - 1;
    streams.forEach((s, i) => {
      // A premature close or an abort says less than the failure that brought it about.
      s.on('error', (err) => {
        if (err && err.name !== 'AbortError' && err.code !== 'ERR_STREAM_PREMATURE_CLOSE') report(err);
      });
      s.once('close', () => {
        done[i] = true;
      });
      finished(s, { readable: i < last, writable: i > 0 }, (err) => {
        if (!err) done[i] = true;
      });
    });
    // Piped first: a member that is done already is answered after the flow the pipes start,
    // so a source is read once even into a destination that has gone. The pipeline ends
    // each destination itself, so an unpipe() made by the program does not leave it open.
    for (let i = 0; i < last; i++) {
      const source = streams[i];
      const destination = streams[i + 1];
      let ended = false;
      destination.once('close', () => {
        if (!ended) report(errors.prematureClose());
      });
      source.pipe(destination, { end: false });
      const end = () => {
        ended = true;
        destination.end();
      };
      if (streamDone(source, true, false)) defer(end);
      else source.once('end', end);
      finished(source, { readable: true, writable: false }, report);
      finished(destination, { readable: false, writable: true }, report);
    }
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

  Object.assign(S, {
    pipeline, promises
  });
});
