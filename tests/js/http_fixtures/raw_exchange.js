// What the framing scripts share: listening on loopback and one raw exchange over net.
'use strict';
const net = require('net');

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

// Sends `raw` on a new connection and settles with everything read (latin1 text) until the
// server closes it.
function exchange(port, raw) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(raw));
    let got = '';
    socket.on('data', (d) => { got += d.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => resolve(got));
  });
}

module.exports = { listen, exchange };
