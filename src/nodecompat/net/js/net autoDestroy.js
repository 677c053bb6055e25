// Destroys a socket once both its 'end' and its 'finish' have been emitted, checked after
// the current job so that listeners of either event still see the socket whole.
(function autoDestroy(socket, defer) {
  function check() {
    const rs = socket._readableState;
    const ws = socket._writableState;
    if (!rs || !ws || rs.destroyed || ws.destroyed) return;
    if (rs.endEventEmitted && ws.finishEmitted) socket.destroy();
  }
  socket.on('end', () => {
    if (socket._readableState) socket._readableState.endEventEmitted = true;
    defer(check);
  });
  socket.on('finish', () => {
    if (socket._writableState) socket._writableState.finishEmitted = true;
    defer(check);
  });
})
