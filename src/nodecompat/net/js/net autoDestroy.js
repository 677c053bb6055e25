// Destroys a socket once both its 'end' and its 'finish' have been emitted, checked after
// the current job so that listeners of either event still see the socket whole. A write
// after the socket's end fails and destroys the socket with that error; once the peer has
// ended a socket that is not half-open (which then ended its own side), the error is EPIPE,
// naming the peer's end rather than a misuse of the stream.
(function autoDestroy(socket, defer) {
  function check() {
    const rs = socket._readableState;
    const ws = socket._writableState;
    if (!rs || !ws || rs.destroyed || ws.destroyed) return;
    if (rs.endEventEmitted && ws.finishEmitted) socket.destroy();
  }
  let peerEnded = false;
  const streamWrite = socket.write;
  socket.write = function write(chunk, encoding, callback) {
    const afterPeerEnd = peerEnded && !this.allowHalfOpen;
    if (!this.writableEnded || (this.destroyed && !afterPeerEnd)) {
      return streamWrite.call(this, chunk, encoding, callback);
    }
    if (typeof encoding === 'function') callback = encoding;
    const err = new Error(afterPeerEnd ? 'This socket has been ended by the other party' : 'write after end');
    err.code = afterPeerEnd ? 'EPIPE' : 'ERR_STREAM_WRITE_AFTER_END';
    if (typeof callback === 'function') defer(() => callback(err));
    this.destroy(err);
    return false;
  };
  socket.on('end', () => {
    if (socket._readableState) socket._readableState.endEventEmitted = true;
    peerEnded = true;
    defer(check);
  });
  socket.on('finish', () => {
    if (socket._writableState) socket._writableState.finishEmitted = true;
    defer(check);
  });
})
