// The Readable class: its state, its buffer and flow, 'readable' and 'end', pipe() and
// async iteration. Evaluated by the stream builtin with its shared scope (see stream.js).
(function (S) {
  'use strict';

  const {
    EventEmitter, Fifo, Stream, applyOptionMethods, autoDestroyWhenDone, bufferClass, chunkLength,
    codedError, defer, defineGetters, defineMethods, destroyUnfinished, errorOrDestroy, errors, finished,
    highWaterMark, inherit, makeDecoder, newReadableState, normalizeChunk, runDestroy, streamDone,
    utf8Length, waitsAsText
  } = S;

  // Readable

  // Every stream state starts as a copy of one record: the copy takes the record's shape
  // whole, where a literal of twenty fields builds a shape field by field for each stream.
  // What a state holds of its own is made with the copy, natively: a readable state's
  // `buffer` queue and `pipes` list, a writable state's `queue` and `onFinished` list, and
  // each queue's `items`. Those fields are null in the records.
  const readableStateRecord = {
    objectMode: false,
    highWaterMark: 0,
    // The chunks themselves: what each counts for follows from the chunk (1 in object
    // mode, else its length), and a record per chunk would be one more object to collect.
    buffer: null,
    length: 0,
    flowing: null,
    paused: null,
    reading: false,
    // True while _read runs (and before the first one): a chunk pushed then is only
    // buffered, and whoever asked for the read takes it from the buffer.
    sync: true,
    readingMore: false,
    flowScheduled: false,
    ended: false,
    endEmitted: false,
    destroyed: false,
    closed: false,
    errored: null,
    emittedReadable: false,
    // A reader waits for 'readable': the next chunk buffered announces itself. Cleared as the
    // event is queued, and set again by the reads and the event that leave the buffer
    // wanting more, so a chunk pushed while one is queued or after a read that left the
    // buffer full queues none of its own.
    needReadable: false,
    decoder: null,
    encoding: null,
    pipes: null,
    // Destroyed once 'end' has been emitted and its listeners have run: for a stream whose
    // other side has nothing of its own to finish, set by the native code that makes it.
    destroyAfterEnd: false,
    // 'end' is queued; `endEmitted` is set as it is emitted.
    endQueued: false,
    // A 'readable' listener reads for itself: while there is one, resume() does not flow.
    readableListening: false,
    // Destroyed once done (see autoDestroyWhenDone), and 'close' emitted on destroy.
    autoDestroy: true,
    emitClose: true,
    misuseReported: false,
    // resume() was called and its flow has not run yet.
    resumeScheduled: false,
    // Set as 'close' and 'error' are emitted: a destroyed stream still hands out what it
    // buffered until then (see dataStopped).
    closeEmitted: false,
    errorEmitted: false,
  };

  // A state's queue is a Fifo made the same way: a copy of an empty one, given its own list.
  const queueRecord = Object.assign(Object.create(Fifo.prototype), { items: null, head: 0, length: 0 });

  function initReadable(stream, options) {
    const objectMode = !!(options && (options.objectMode || options.readableObjectMode));
    const st = newReadableState(objectMode, highWaterMark(options, 'readableHighWaterMark', objectMode));
    stream._readableState = st;
    if (options) {
      closeOptions(st, options);
      if (options.encoding) useEncoding(st, options.encoding);
    }
  }
  function closeOptions(st, options) {
    if (options.autoDestroy === false) st.autoDestroy = false;
    if (options.emitClose === false) st.emitClose = false;
  }

  // The constructors call EventEmitter's directly: Stream's does only that, and each call
  // through Function.prototype.call costs a native call of its own.
  function Readable(options) {
    if (this === undefined || this === globalThis) return new Readable(options);
    EventEmitter.call(this, options);
    initReadable(this, options);
    applyOptionMethods(this, options);
  }
  inherit(Readable, Stream);

  function scheduleReadable(stream) {
    const st = stream._readableState;
    st.needReadable = false;
    if (st.emittedReadable || st.destroyed) return;
    st.emittedReadable = true;
    defer(emitReadable, stream, st);
  }
  // Also once the stream has ended with nothing left, so that a reader driven by
  // 'readable' reads the end.
  // The event stays queued (`emittedReadable`) while its listeners run, so what they push
  // queues no other unless they read: a read of data lets the next push announce itself.
  // Once they have run, a buffer below the mark waits for the next push.
  function emitReadable(stream, st) {
    if (!st.destroyed && !st.errored && (st.buffer.length > 0 || (st.ended && !st.endEmitted))) {
      stream.emit('readable');
      st.emittedReadable = false;
    }
    st.needReadable = !st.flowing && !st.ended && st.length <= st.highWaterMark;
    // Resumed since the event was queued (a pipe's destination drained): what is buffered
    // flows now, in the event's turn.
    if (st.flowing && st.buffer.length > 0) flow(stream);
  }

  function endCheck(stream) {
    const st = stream._readableState;
    if (!st.ended || st.endQueued || st.buffer.length > 0) return;
    st.endQueued = true;
    defer(emitEnd, stream, st);
  }
  // A stream destroyed without an error still ends if its buffer ran dry before its 'close'.
  function emitEnd(stream, st) {
    // A chunk put back since the end was queued is read first: the end is queued again
    // once the buffer is empty.
    if (st.length > 0) {
      st.endQueued = false;
      return;
    }
    if (st.endEmitted || st.errored || dataStopped(st)) return;
    st.endEmitted = true;
    stream.emit('end');
    if (st.destroyed) return;
    if (st.destroyAfterEnd) stream.destroy();
    else if (st.autoDestroy) autoDestroyWhenDone(stream);
  }

  function callRead(stream) {
    const st = stream._readableState;
    if (st.reading || st.ended || st.destroyed) return;
    st.reading = true;
    st.sync = true;
    try {
      stream._read(st.highWaterMark);
    } catch (e) {
      st.reading = false;
      stream.destroy(e);
    }
    st.sync = false;
  }

  // Emits buffered chunks while the stream flows and asks _read for more in a loop. A
  // source that pushes inside _read and a consumer whose writes complete at once would
  // otherwise nest one read inside the next until the stack runs out.
  // A flow started by a push only empties the buffer: the read that follows is left to
  // the deferred read-ahead, so a source pushing a batch is asked for more once, after it.
  function flow(stream, noRead) {
    const st = stream._readableState;
    while (st.flowing && !dataStopped(st)) {
      const empty = st.buffer.length === 0;
      if (empty && (st.ended || st.reading || noRead)) break;
      // As read() does: the source is asked ahead of the take when what stays would be
      // under the mark.
      if (!noRead && !st.reading && !st.ended && !st.destroyed &&
          (empty || st.length - (st.objectMode ? 1 : bufferedLength(st, st.buffer.items[st.buffer.head])) < st.highWaterMark)) {
        callRead(stream);
      }
      // A read may end in a flow of its own (a held write let go) that empties the buffer.
      if (st.buffer.length === 0) break;
      const chunk = takeBuffered(st);
      // The take that empties an ended buffer queues the end, ahead of what the last
      // chunk's listeners queue; one that empties a buffer still open waits, as a read
      // would, for the next push to announce itself should the flow stop here.
      if (st.buffer.length === 0) {
        if (st.ended) endCheck(stream);
        else st.needReadable = true;
      }
      stream.emit('data', chunk);
    }
    if (st.ended) endCheck(stream);
  }

  // A destroyed stream emits no 'data' once its 'close' or 'error' has been emitted.
  const dataStopped = (st) => st.closeEmitted || st.errorEmitted;

  // The oldest buffered chunk, as bytes if it waited as text.
  function takeBuffered(st) {
    let chunk = st.buffer.shift();
    if (st.objectMode) {
      st.length -= 1;
      return chunk;
    }
    if (typeof chunk === 'string' && st.decoder === null) chunk = bufferClass().from(chunk);
    st.length -= chunk.length;
    return chunk;
  }

  // How much a read of `n` takes: without a size, all that is buffered (while flowing, the
  // first chunk, as a flow hands them out); a size beyond what is buffered waits for more
  // unless the stream has ended. A NaN `n` is a read without a size.
  function howMuchToRead(st, n) {
    if (n <= 0 || (st.length === 0 && st.ended)) return 0;
    if (st.objectMode) return 1;
    if (n !== n) return st.flowing && st.length > 0 ? bufferedLength(st, st.buffer.items[st.buffer.head]) : st.length;
    if (n <= st.length) return n;
    return st.ended ? st.length : 0;
  }
  const bufferedLength = (st, chunk) => (typeof chunk === 'string' && st.decoder === null ? utf8Length(chunk) : chunk.length);

  const kMaxHighWaterMark = 0x40000000;
  function raisedHighWaterMark(n) {
    if (n > kMaxHighWaterMark) {
      throw codedError(RangeError, 'ERR_OUT_OF_RANGE',
        'The value of "size" is out of range. It must be <= 1GiB. Received ' + n);
    }
    // The next power of two.
    n--;
    n |= n >>> 1;
    n |= n >>> 2;
    n |= n >>> 4;
    n |= n >>> 8;
    n |= n >>> 16;
    return n + 1;
  }

  // Takes `n` (counted as `length` counts) from the front of the buffer as one chunk: the
  // first chunk whole when it is that long, else the chunks joined, the last one split.
  function takeRead(st, n) {
    const buffer = st.buffer;
    if (st.objectMode || n === bufferedLength(st, buffer.items[buffer.head])) return takeBuffered(st);
    const text = st.decoder !== null;
    let parts;
    if (n >= st.length) {
      parts = buffer.takeAll();
    } else {
      parts = [];
      let left = n;
      while (left > 0) {
        let chunk = buffer.shift();
        if (!text && typeof chunk === 'string') chunk = bufferClass().from(chunk);
        if (chunk.length > left) {
          buffer.unshift(text ? chunk.slice(left) : chunk.subarray(left));
          chunk = text ? chunk.slice(0, left) : chunk.subarray(0, left);
        }
        parts.push(chunk);
        left -= chunk.length;
      }
    }
    st.length -= n;
    return text ? parts.join('') : joinBytes(parts, n);
  }
  function joinBytes(parts, total) {
    const B = bufferClass();
    for (let i = 0; i < parts.length; i++) if (typeof parts[i] === 'string') parts[i] = B.from(parts[i]);
    if (parts.length === 1) return parts[0];
    if (B !== undefined) return B.concat(parts, total);
    const out = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }

  function scheduleFlow(stream) {
    const st = stream._readableState;
    if (st.flowScheduled) return;
    st.flowScheduled = true;
    defer(flowLater, stream, st);
  }
  function flowLater(stream, st) {
    st.flowScheduled = false;
    // A resume asks the source for more, as a read(0), before its flow hands out what is
    // buffered: the source is read ahead of the consumer from the first chunk on, and a
    // resume that a 'readable' listener holds back still asks.
    if (st.resumeScheduled && !st.reading) {
      // An ended stream that a 'readable' listener drives is told again of what is left.
      if (st.readableListening && st.ended && st.length > 0) scheduleReadable(stream);
      else stream.read(0);
    }
    st.resumeScheduled = false;
    flow(stream);
  }

  // After a push, reads ahead on a later turn until the buffer reaches the high-water mark,
  // so the source stays busy without a read starting inside the push that ended the last.
  function maybeReadMore(stream) {
    const st = stream._readableState;
    if (st.readingMore) return;
    st.readingMore = true;
    defer(readMore, stream, st);
  }
  // It hands nothing out: a flowing stream's chunks wait for the flow that resume() or the
  // push scheduled, so a chunk put back before the flow goes to the listeners present then.
  function readMore(stream, st) {
    while (!st.reading && !st.ended && !st.destroyed &&
           (st.length < st.highWaterMark || (st.flowing && st.length === 0))) {
      const before = st.length;
      // As a read(0): a reader left wanting is told of what the source pushes later.
      stream.read(0);
      if (st.length === before) break;
    }
    st.readingMore = false;
  }

  // A chunk that is not emitted at once waits for the running or a scheduled flow, or for
  // the consumer's next read.
  function afterBuffered(stream) {
    const st = stream._readableState;
    if (!st.flowing) scheduleReadable(stream);
    else if (st.sync) scheduleFlow(stream);
    else flow(stream);
  }

  // `textWaits`: the stream had no decoder, so its buffered strings are text waiting to
  // become bytes, and they are decoded as those bytes.
  function decodeBuffered(st, textWaits) {
    const chunks = st.buffer.takeAll();
    st.length = 0;
    for (let chunk of chunks) {
      if (textWaits && typeof chunk === 'string' && !st.objectMode) chunk = bufferClass().from(chunk);
      // Only bytes are decoded: text stays, and so does an object buffered in object mode.
      const data = chunk instanceof Uint8Array ? st.decoder.write(chunk) : chunk;
      const length = chunkLength(data, st.objectMode);
      if (length === 0 && !st.objectMode) continue;
      st.buffer.push(data);
      st.length += length;
    }
  }

  function decodeItem(st, item) {
    if (!(item instanceof Uint8Array)) throw errors.notBytes();
    return st.decoder.write(item);
  }

  function useEncoding(st, encoding) {
    const { decoder, name } = makeDecoder(encoding);
    const textWaits = st.decoder === null;
    st.decoder = decoder;
    st.encoding = name;
    if (st.objectMode && st.buffer.length > 0) {
      for (const item of st.buffer) if (typeof item !== 'string' && !(item instanceof Uint8Array)) throw errors.notBytes();
    }
    // What is buffered already is read as text too, through the same decoder in order, so
    // a character split between a buffered chunk and a later one comes out whole.
    if (st.buffer.length > 0) decodeBuffered(st, textWaits);
  }

  // A pushed chunk, made what the readable side holds (text waiting as text, or decoded) and
  // counted by `length`: emitted at once to a flowing stream with nothing buffered, else
  // buffered for the running or a scheduled flow, or for the consumer's next read. An empty
  // chunk in bytes adds nothing.
  function addChunk(stream, st, data, length) {
    const objectMode = st.objectMode;
    const buffer = st.buffer;
    if (objectMode || length > 0) {
      // Without a 'data' listener yet, the chunk waits for a flow, which hands it to the
      // listeners present by then.
      if (st.flowing && !st.sync && buffer.length === 0 && stream.listenerCount('data') > 0) {
        // What a flow would do with the only buffered chunk, without buffering it.
        if (typeof data === 'string' && !objectMode && st.decoder === null) data = bufferClass().from(data);
        stream.emit('data', data);
        if (buffer.length > 0) flow(stream, true);
      } else {
        buffer.push(data);
        st.length += length;
        // Each guard is the called function's own first test, made here: a burst of
        // chunks finds the step scheduled already.
        if (!st.flowing) {
          if (st.needReadable) scheduleReadable(stream);
        } else if (!st.flowScheduled) scheduleFlow(stream);
      }
    }
    // The next read comes after the pushes made now, from the read-ahead: a source that
    // pushes a page of items is asked for the next page once.
    if (!st.readingMore && !(st.flowing && st.reading && !st.destroyed)) maybeReadMore(stream);
  }

  const readNothing = (stream) => stream.read(0);
  function readableOn(event, listener) {
    const result = Stream.prototype.on.call(this, event, listener);
    if (event === 'data') {
      // A stream the program paused stays paused: only resume() undoes pause().
      if (this._readableState.flowing !== false) this.resume();
    } else if (event === 'readable') {
      // The listener reads for itself and takes control of the flow: 'data' listeners
      // then see what read() returns.
      const st = this._readableState;
      if (st.endEmitted || st.readableListening) return result;
      st.readableListening = true;
      st.needReadable = true;
      st.flowing = false;
      st.emittedReadable = false;
      // With nothing buffered the listener would wait for ever: start the first read.
      if (st.buffer.length > 0) scheduleReadable(this);
      else if (!st.reading) defer(readNothing, this);
    }
    return result;
  }
  // Once the last 'readable' listener is gone, 'data' listeners take over the flow.
  function updateReadableListening(stream) {
    const st = stream._readableState;
    st.readableListening = stream.listenerCount('readable') > 0;
    // A resume() made while the listener was there flows once it is gone.
    if (!st.readableListening && st.paused === false && st.resumeScheduled) {
      st.flowing = true;
      scheduleFlow(stream);
    } else if (stream.listenerCount('data') > 0) stream.resume();
    else if (!st.readableListening) st.flowing = null;
  }
  function readableRemoveListener(event, listener) {
    const result = Stream.prototype.removeListener.call(this, event, listener);
    if (event === 'readable' && this._readableState.readableListening) defer(updateReadableListening, this);
    return result;
  }
  function readableRemoveAllListeners(event) {
    const result = Stream.prototype.removeAllListeners.apply(this, arguments);
    if ((event === 'readable' || event === undefined) && this._readableState.readableListening) {
      defer(updateReadableListening, this);
    }
    return result;
  }
  defineMethods(Readable.prototype, {
    push(chunk, encoding) {
      const st = this._readableState;
      if (!st) throw errors.invalidThis('Readable');
      if (st.destroyed) {
        // A source that reaches its end after it was destroyed has still ended: with nothing
        // left unread, its 'close' is no premature one.
        if (chunk === null) st.ended = true;
        return false;
      }
      st.reading = false;
      if (chunk === null) {
        if (st.ended) return false;
        if (st.decoder) {
          const rest = st.decoder.end();
          if (rest) {
            st.buffer.push(rest);
            st.length += chunkLength(rest, st.objectMode);
          }
        }
        st.ended = true;
        // A flowing stream ends from its flow, after what is left is handed out.
        if (st.flowing) {
          afterBuffered(this);
          return false;
        }
        if (st.sync) scheduleReadable(this);
        else if (!st.destroyed && !st.errored) {
          // Outside a _read the end is announced at once: a 'readable' listener reads it
          // (and what is left) now.
          st.needReadable = false;
          st.emittedReadable = true;
          this.emit('readable');
          st.emittedReadable = false;
        }
        endCheck(this);
        return false;
      }
      if (st.ended) {
        errorOrDestroy(this, errors.pushAfterEnd());
        return false;
      }
      if (st.errored) return false;
      let data;
      let length;
      if (st.objectMode) {
        // A decoder reads bytes: an item that is neither bytes nor text is refused.
        data = st.decoder === null || typeof chunk === 'string' ? chunk : decodeItem(st, chunk);
        length = 1;
      } else if (st.decoder === null && waitsAsText(chunk, encoding)) {
        data = chunk;
        length = utf8Length(chunk);
      } else {
        data = normalizeChunk(chunk, encoding);
        if (st.decoder && typeof data !== 'string') data = st.decoder.write(data);
        length = typeof data === 'string' ? data.length : data.byteLength;
      }
      addChunk(this, st, data, length);
      return st.length < st.highWaterMark;
    },
    read(n) {
      const st = this._readableState;
      if (n === undefined) n = NaN;
      else if (!Number.isInteger(n)) n = Number.parseInt(n, 10);
      if (n === 0) {
        // Asks the source for more and takes nothing: what arrives is announced by
        // 'readable', and what is buffered stays for the next read. A reader waiting on a
        // buffer already full (or ended) is told at once.
        if (st.needReadable && (st.ended || (st.highWaterMark !== 0 ? st.length >= st.highWaterMark : st.length > 0))) {
          if (st.length === 0 && st.ended) endCheck(this);
          else scheduleReadable(this);
          return null;
        }
        if (st.ended) {
          endCheck(this);
          return null;
        }
        // An empty buffer is asked to fill even at a mark of 0.
        if (!st.reading && !st.destroyed && !st.errored &&
            (st.needReadable || st.length === 0 || st.length < st.highWaterMark)) {
          if (st.length === 0) st.needReadable = true;
          callRead(this);
        }
        st.needReadable = st.length <= st.highWaterMark;
        return null;
      }
      st.emittedReadable = false;
      // A reader asking for more than the mark holds raises the mark, so the source is
      // read that far ahead and the request can be met.
      if (n > st.highWaterMark) st.highWaterMark = raisedHighWaterMark(n);
      const asked = n;
      n = howMuchToRead(st, n);
      if (n === 0 && st.ended) {
        endCheck(this);
        return null;
      }
      // The source is asked for more ahead of the take when what stays would be under the
      // mark; what it pushes at once is part of this read.
      if (!st.ended && !st.reading && !st.destroyed && !st.errored &&
          (st.needReadable || st.length === 0 || st.length - n < st.highWaterMark)) {
        if (st.length === 0) st.needReadable = true;
        callRead(this);
        if (!st.reading) n = howMuchToRead(st, asked);
      }
      let chunk = null;
      if (n > 0 && st.buffer.length > 0) chunk = takeRead(st, n);
      else {
        n = 0;
        st.needReadable = st.length <= st.highWaterMark;
      }
      if (st.length === 0 && !st.ended) st.needReadable = true;
      // A read that takes exactly what it asked for leaves the end to the next one.
      if (st.ended && st.length === 0 && asked !== n) endCheck(this);
      // What read() hands out is also 'data', for the listeners of a stream that a
      // 'readable' listener drives.
      if (chunk !== null && !dataStopped(st)) this.emit('data', chunk);
      return chunk;
    },
    unshift(chunk, encoding) {
      const st = this._readableState;
      if (!st || st.destroyed) return false;
      if (st.endEmitted) {
        errorOrDestroy(this, errors.unshiftAfterEnd());
        return false;
      }
      // A stream that failed takes nothing back: what it holds is all a reader gets.
      if (st.errored) return false;
      // Text put back into a stream that reads text stays text, in the stream's encoding:
      // it is what read() gave, or is made what read() would give.
      let data;
      if (st.objectMode) data = chunk;
      else if (st.decoder !== null && typeof chunk === 'string') {
        const from = encoding || 'utf8';
        data = from === st.encoding ? chunk : bufferClass().from(chunk, from).toString(st.encoding);
      } else data = normalizeChunk(chunk, encoding);
      const length = chunkLength(data, st.objectMode);
      // An empty chunk queued would be read back as data: a parser that puts back an empty
      // rest would read it for ever.
      if (length === 0 && !st.objectMode) return st.length < st.highWaterMark;
      if (st.flowing && !st.sync && st.buffer.length === 0 && this.listenerCount('data') > 0) {
        // A flowing stream with nothing buffered hands the chunk on at once, as a push would.
        this.emit('data', typeof data === 'string' && st.decoder === null ? bufferClass().from(data) : data);
      } else {
        st.buffer.unshift(data);
        st.length += length;
        if (st.flowing) scheduleFlow(this);
        else if (st.needReadable) scheduleReadable(this);
      }
      if (!st.readingMore) maybeReadMore(this);
      return !st.ended && (st.length < st.highWaterMark || st.length === 0);
    },
    pause() {
      const st = this._readableState;
      if (st.destroyed) return this;
      st.flowing = false;
      st.paused = true;
      this.emit('pause');
      return this;
    },
    resume() {
      const st = this._readableState;
      if (st.destroyed) return this;
      const wasFlowing = st.flowing === true;
      if (!wasFlowing) {
        st.flowing = !st.readableListening;
        st.resumeScheduled = true;
      }
      st.paused = false;
      if (!wasFlowing) this.emit('resume');
      scheduleFlow(this);
      return this;
    },
    isPaused() {
      const st = this._readableState;
      return !st || st.paused === true || st.flowing === false;
    },
    on: readableOn,
    addListener: readableOn,
    removeListener: readableRemoveListener,
    off: readableRemoveListener,
    removeAllListeners: readableRemoveAllListeners,
    setEncoding(encoding) {
      useEncoding(this._readableState, encoding);
      return this;
    },
    pipe(destination, options) {
      const source = this;
      const st = source._readableState;
      const onData = (chunk) => {
        if (destination.write(chunk) === false) source.pause();
      };
      const onDrain = () => source.resume();
      const onEnd = () => destination.end();
      const onUnpipe = (from) => {
        if (from === source) cleanup();
      };
      // A destination that closes, finishes or fails takes no more: the source lets it go
      // and keeps what it holds for another consumer.
      const onGone = () => source.unpipe(destination);
      const onError = (err) => {
        onGone();
        destination.removeListener('error', onError);
        // Nobody else listens: the error goes where it would have gone without the pipe.
        if (destination.listenerCount('error') === 0) destination.emit('error', err);
      };
      const cleanup = () => {
        source.removeListener('data', onData);
        destination.removeListener('drain', onDrain);
        source.removeListener('end', atEnd);
        destination.removeListener('unpipe', onUnpipe);
        destination.removeListener('close', onGone);
        destination.removeListener('finish', onGone);
        destination.removeListener('error', onError);
      };
      source.on('data', onData);
      destination.on('drain', onDrain);
      // The source's end ends the destination, or, with `end: false`, only lets it go. A
      // source that has ended already does the same at once.
      const atEnd = !options || options.end !== false ? onEnd : onGone;
      if (streamDone(source, true, false)) defer(atEnd);
      else source.once('end', atEnd);
      destination.on('unpipe', onUnpipe);
      destination.once('close', onGone);
      destination.once('finish', onGone);
      if (typeof destination.prependListener === 'function') destination.prependListener('error', onError);
      else destination.on('error', onError);
      st.pipes.push({ destination, cleanup });
      destination.emit('pipe', source);
      source.resume();
      return destination;
    },
    unpipe(destination) {
      const st = this._readableState;
      const matching = st.pipes.filter((p) => destination === undefined || p.destination === destination);
      st.pipes = st.pipes.filter((p) => !matching.includes(p));
      // With no destination left the data stays buffered for the next consumer, and an
      // endless source stops being read.
      if (matching.length > 0 && st.pipes.length === 0) this.pause();
      for (const p of matching) {
        p.cleanup();
        p.destination.emit('unpipe', this);
      }
      return this;
    },
    destroy(error) {
      const st = this._readableState;
      if (st.destroyed) return this;
      st.destroyed = true;
      return runDestroy(this, st, error);
    },
    _read() {
      this.destroy(errors.notImplemented('_read()'));
    },
    _destroy(error, callback) {
      callback(error);
    },
    [Symbol.asyncIterator]() {
      return readableIterator(this);
    },
    iterator(options) {
      return readableIterator(this, options);
    },
  }, [
    'destroy', '_destroy', 'push', 'unshift', 'isPaused', 'setEncoding', 'read', '_read', 'pipe', 'unpipe', 'on',
    'addListener', 'resume', 'pause', 'iterator',
  ]);

  const readableDestroy = Readable.prototype._destroy;
  const readablePush = Readable.prototype.push;

  defineGetters(Readable.prototype, {
    readable() {
      const st = this._readableState;
      return !!st && !st.destroyed && !st.endEmitted;
    },
    readableEnded() {
      return this._readableState.endEmitted;
    },
    readableLength() {
      return this._readableState.length;
    },
    readableHighWaterMark() {
      return this._readableState.highWaterMark;
    },
    readableObjectMode() {
      return this._readableState.objectMode;
    },
    readableFlowing() {
      return this._readableState.flowing;
    },
    readableEncoding() {
      return this._readableState.encoding;
    },
    destroyed() {
      return this._readableState.destroyed;
    },
    closed() {
      return this._readableState.closed;
    },
    errored() {
      return this._readableState.errored;
    },
  });

  // Async iteration reads as read() does, so the source is asked for more only as the loop
  // takes what it holds, and two loops over one stream share its chunks. It ends as
  // finished() judges the readable side: a stream that ended, failed or was destroyed
  // before the loop began answers it at once.
  function readableIterator(stream, options) {
    const walk = {
      stream,
      destroyOnReturn: !(options && options.destroyOnReturn === false),
      // undefined while the stream goes on, null once it ended, else its failure.
      error: undefined,
      wake: null,
      stopWatching: null,
      left: false,
    };
    const chunks = iterateReadable(walk);
    // return() leaves at once, as the loop that calls it on a throw may not wait for it.
    return {
      next: () => chunks.next(),
      return(value) {
        leaveIteration(walk);
        return chunks.return(value);
      },
      throw: (err) => chunks.throw(err),
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
  function wakeIteration(walk) {
    const w = walk.wake;
    if (w === null) return;
    walk.wake = null;
    w();
  }
  async function* iterateReadable(walk) {
    const stream = walk.stream;
    walk.onReadable = () => wakeIteration(walk);
    stream.on('readable', walk.onReadable);
    walk.stopWatching = finished(stream, { writable: false }, (err) => {
      walk.error = err || null;
      wakeIteration(walk);
    });
    try {
      for (;;) {
        const chunk = stream.destroyed ? null : stream.read();
        if (chunk !== null) yield chunk;
        else if (walk.error) throw walk.error;
        else if (walk.error === null) return;
        else await new Promise((resolve) => { walk.wake = resolve; });
      }
    } catch (err) {
      if (!walk.error) walk.error = err;
      throw err;
    } finally {
      leaveIteration(walk);
    }
  }
  function leaveIteration(walk) {
    if (walk.left || walk.stopWatching === null) return;
    walk.left = true;
    const stream = walk.stream;
    const error = walk.error;
    if ((error || walk.destroyOnReturn) && (error === undefined || stream._readableState.autoDestroy)) {
      // The finished() watch stays: it takes the 'error' this destroy may emit.
      destroyUnfinished(stream, null);
    } else {
      stream.removeListener('readable', walk.onReadable);
      walk.stopWatching();
    }
  }

  Object.assign(S, {
    readableStateRecord, queueRecord, initReadable, closeOptions, Readable, scheduleReadable,
    emitReadable, endCheck, emitEnd, callRead, flow, dataStopped, takeBuffered, howMuchToRead,
    bufferedLength, raisedHighWaterMark, takeRead, joinBytes, scheduleFlow, flowLater,
    maybeReadMore, readMore, afterBuffered, decodeBuffered, decodeItem, useEncoding, addChunk, readNothing,
    readableOn, updateReadableListening, readableRemoveListener, readableRemoveAllListeners,
    readableDestroy, readablePush, readableIterator, wakeIteration, iterateReadable,
    leaveIteration
  });
});
