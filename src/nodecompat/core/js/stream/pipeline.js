// pipeline() and the promise forms of pipeline() and finished().
// Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    codedError, defer, errors, finished, streamDone
  } = S;

  // Every member is watched as finished() watches it; the first failure, or a member that
  // closes before it is done, destroys every member not yet done and answers the callback
  // with it; without one, the callback comes once every member is done.
  function pipeline(...args) {
    const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
    const streams = args.length === 1 && Array.isArray(args[0]) ? args[0] : args;
    if (streams.length < 2) {
      throw codedError(TypeError, 'ERR_MISSING_ARGS', 'The "streams" argument must be specified');
    }
    let error;
    let pending = streams.length;
    let answered = false;
    // The callback gets the failure known when it runs: a member's own failure found in the
    // same turn still replaces the premature close it brought about.
    const callBack = () => callback(error);
    const answer = () => {
      if (answered) return;
      answered = true;
      if (callback) defer(callBack);
    };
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
        // The failure is known: the callback does not wait for the members it destroyed.
        answer();
      } else if (--pending === 0) {
        answer();
      }
    };
    const last = streams.length - 1;
    // Piped first: a member that is done already is answered after the flow the pipes start,
    // so a source is read once even into a destination that has gone. The pipeline ends
    // each destination itself, so an unpipe() made by the program does not leave it open.
    for (let i = 0; i < last; i++) {
      const source = streams[i];
      const destination = streams[i + 1];
      source.pipe(destination, { end: false });
      let ended = false;
      const end = () => {
        ended = true;
        destination.end();
      };
      // A destination that closes before its source ended cuts the pipeline short: the
      // others are destroyed as closed prematurely, whatever the destination's own error.
      destination.once('close', () => {
        if (!ended) settle(i + 1, errors.prematureClose());
      });
      if (streamDone(source, true, false)) defer(end);
      else source.once('end', end);
    }
    streams.forEach((s, i) => {
      finished(s, { readable: i < last, writable: i > 0 }, (err) => settle(i, err));
    });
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
