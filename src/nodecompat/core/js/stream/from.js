// Readable.from: a stream over an iterable, pulled as the stream asks for more.
// Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    Readable, callWith, codedError, defer, errors, highWaterMark
  } = S;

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

  Object.assign(S, {
    closeIterator
  });
});
