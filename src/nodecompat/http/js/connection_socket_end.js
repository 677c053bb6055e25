// How the socket of a server connection ends when the connection ended in good order: the
// peer's end of its data comes as the socket's 'end', the server's own end of the exchange
// as its 'finish', and once those that are due came, the socket closes. A side the script
// already finished counts as come.
(function endConnectionSocket(socket, inputEnded, outputEnded) {
  let waiting = 1;
  const settle = () => {
    waiting -= 1;
    if (waiting === 0) socket.destroy();
  };
  if (inputEnded && !socket.readableEnded) {
    waiting += 1;
    socket.once('end', settle);
    socket.push(null);
    socket.resume();
  }
  if (outputEnded && !socket.writableFinished) {
    waiting += 1;
    socket.once('finish', settle);
    if (!socket.writableEnded) socket.end();
  }
  settle();
})
