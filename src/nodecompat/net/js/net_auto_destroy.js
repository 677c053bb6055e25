// A socket's own rules over the stream's. Once the peer has ended a socket that is not
// half-open (which then ended its own side), a write fails with EPIPE, naming the peer's
// end rather than a misuse of the stream, and destroys the socket; any other write after
// end is the stream's to refuse. (The stream destroys the socket once both its 'end' and
// its 'finish' have been emitted.)
// A write whose bytes never left gets an error in its callback: by the socket's 'close'
// every write the connection took has been answered, so a callback still unanswered then
// belongs to a write that was waiting its turn in the stream. It fails with the socket's
// error, as the callback of a pending end() does.
(function autoDestroy(socket, defer) {
  const unanswered = new Set();
  const socketError = (err) => (err && socket._writableState && socket._writableState.errored) || err;
  function answerOnce(callback) {
    if (typeof callback !== 'function') return callback;
    const answer = (err) => {
      if (unanswered.delete(answer)) callback(err);
    };
    unanswered.add(answer);
    return answer;
  }
  let peerEnded = false;
  const streamWrite = socket.write;
  socket.write = function write(chunk, encoding, callback) {
    const afterPeerEnd = peerEnded && !this.allowHalfOpen;
    if (typeof encoding === 'function') {
      callback = encoding;
      encoding = undefined;
    }
    if (!afterPeerEnd || !this.writableEnded) {
      return streamWrite.call(this, chunk, encoding, answerOnce(callback));
    }
    const err = new Error('This socket has been ended by the other party');
    err.code = 'EPIPE';
    if (typeof callback === 'function') defer(() => callback(err));
    this.destroy(err);
    return false;
  };
  const streamEnd = socket.end;
  socket.end = function end(chunk, encoding, callback) {
    const args = [chunk, encoding, callback];
    const last = typeof chunk === 'function' ? 0 : typeof encoding === 'function' ? 1 : 2;
    const given = args[last];
    if (typeof given === 'function') args[last] = (err) => given(socketError(err));
    return streamEnd.apply(this, args);
  };
  socket.on('close', () => {
    if (unanswered.size === 0) return;
    const answers = [...unanswered];
    const ws = socket._writableState;
    for (const answer of answers) {
      let err = ws && ws.errored;
      if (!err) {
        err = new Error('Cannot call write after a stream was destroyed');
        err.code = 'ERR_STREAM_DESTROYED';
      }
      answer(err);
    }
  });
  // A socket that is not half-open ends its side after the peer's end, on every connection
  // it makes: the stream's own rule for that sees only the first 'end'.
  const endOwnSide = () => {
    const ws = socket._writableState;
    if (ws && !ws.ended && !ws.destroyed) socket.end();
  };
  socket.on('end', () => {
    if (socket._readableState) socket._readableState.endEventEmitted = true;
    peerEnded = true;
    if (!socket.allowHalfOpen) defer(endOwnSide);
  });
  socket.on('finish', () => {
    if (socket._writableState) socket._writableState.finishEmitted = true;
  });
})
