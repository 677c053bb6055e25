// The _destroy of a server request. One destroyed before the script read it to its end is
// aborted: its connection can no longer be answered in order, so the connection's socket is
// destroyed with it (the peer sees the connection cut). The error reaches the request only
// when it listens for errors.
(function _destroy(error, callback) {
  if (!this.aborted && (!this.readableEnded || !this.complete)) {
    this.aborted = true;
    this.emit('aborted');
  }
  const socket = this.socket;
  if (socket && !socket.destroyed && this.aborted) {
    // Its response closes with the connection, before the socket does.
    const response = this.res;
    if (response && !response.destroyed) response.destroy();
    socket.destroy();
  }
  callback(error && this.listenerCount('error') > 0 ? error : null);
})
