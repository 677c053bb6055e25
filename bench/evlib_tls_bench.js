// The Node.js side of evlib_tls_bench.
//   server DIR: Node.js's own TLS server (a "b" sent by the client asks for the bulk bytes)
//     and plain TCP echo server; prints "<tls port> <tcp port>".
//   client DIR TLS_PORT TCP_PORT: the one client driven against both servers; prints bulk MB/s
//     and echo round trips per second.
'use strict';
const tls = require('tls');
const net = require('net');
const fs = require('fs');
const path = require('path');

const [mode, dir, tlsPort, tcpPort] = process.argv.slice(2);
const file = (name) => fs.readFileSync(path.join(dir, name));
const kBulk = 256 * 1024 * 1024;
const kChunk = Buffer.alloc(1024 * 1024, 0x61);
const kRoundTrips = Number(process.env.ROUND_TRIPS || 20000);

function sendBulk(socket) {
  let left = kBulk;
  const pump = () => {
    while (left > 0) {
      left -= kChunk.length;
      if (!socket.write(kChunk)) return socket.once('drain', pump);
    }
    socket.end();
  };
  pump();
}

if (mode === 'server') {
  const tlsServer = tls.createServer({ cert: file('leaf.crt'), key: file('leaf.key') }, (socket) => {
    socket.on('error', () => {});
    socket.once('data', (d) => { if (d[0] === 0x62) sendBulk(socket); });
  });
  const tcpServer = net.createServer((socket) => {
    socket.setNoDelay(true);
    socket.on('error', () => {});
    socket.on('data', (d) => socket.write(d));
  });
  tlsServer.listen(0, '127.0.0.1', () => tcpServer.listen(0, '127.0.0.1', () => {
    console.log(`${tlsServer.address().port} ${tcpServer.address().port}`);
  }));
  return;
}

// One context for every connection: making one per connection would cost the client more than
// the handshake costs the server.
const secureContext = tls.createSecureContext({ ca: file('ca.crt') });
const connectTls = (extra) =>
  tls.connect({ host: '127.0.0.1', port: Number(tlsPort), servername: 'localhost', secureContext, ...extra });

function bulk() {
  return new Promise((resolve, reject) => {
    const socket = connectTls({});
    let got = 0, t0;
    socket.on('error', reject);
    socket.once('secureConnect', () => { t0 = process.hrtime.bigint(); socket.write('b'); });
    socket.on('data', (d) => {
      got += d.length;
      if (got >= kBulk) {
        const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
        socket.destroy();
        resolve(kBulk / 1e6 / seconds);
      }
    });
  });
}

function echo() {
  return new Promise((resolve, reject) => {
    const message = Buffer.alloc(64, 0x65);
    const socket = net.connect({ host: '127.0.0.1', port: Number(tcpPort) });
    socket.setNoDelay(true);
    let trips = 0, pending = 0, t0;
    socket.on('error', reject);
    socket.once('connect', () => { t0 = process.hrtime.bigint(); socket.write(message); });
    socket.on('data', (d) => {
      pending += d.length;
      while (pending >= message.length) {
        pending -= message.length;
        if (++trips === kRoundTrips) {
          socket.destroy();
          return resolve(kRoundTrips / (Number(process.hrtime.bigint() - t0) / 1e9));
        }
        socket.write(message);
      }
    });
  });
}

(async () => {
  const mbps = await bulk();
  const trips = await echo();
  console.log(`${mbps.toFixed(0)} ${trips.toFixed(0)}`);
})().catch((e) => { console.log(`error ${e.code || e.message}`); process.exit(1); });
