// The Node.js side of evlib_tls_bench.
//   server DIR: Node.js's own TLS server (a "b" sent by the client asks for the bulk bytes)
//     and plain TCP echo server; prints "<tls port> <tcp port>".
//   client DIR TLS_PORT TCP_PORT: the one client driven against both servers; prints full and
//     resumed handshakes per second, bulk MB/s and echo round trips per second.
'use strict';
const tls = require('tls');
const net = require('net');
const fs = require('fs');
const path = require('path');

const [mode, dir, tlsPort, tcpPort] = process.argv.slice(2);
const file = (name) => fs.readFileSync(path.join(dir, name));
const kBulk = 256 * 1024 * 1024;
const kChunk = Buffer.alloc(1024 * 1024, 0x61);
const kHandshakes = Number(process.env.HANDSHAKES || 1000);
const kConcurrency = 4;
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

const ca = file('ca.crt');
const connectTls = (extra) =>
  tls.connect({ host: '127.0.0.1', port: Number(tlsPort), servername: 'localhost', ca, ...extra });

// `count` handshakes, `kConcurrency` at a time; answers per second and how many were resumed.
function handshakes(count, session) {
  return new Promise((resolve, reject) => {
    let started = 0, done = 0, reused = 0;
    const t0 = process.hrtime.bigint();
    const one = () => {
      started++;
      const socket = connectTls(session ? { session } : {});
      socket.on('error', reject);
      socket.once('secureConnect', () => {
        if (socket.isSessionReused()) reused++;
        socket.destroy();
        if (++done === count) {
          resolve({ perSecond: count / (Number(process.hrtime.bigint() - t0) / 1e9), reused });
        } else if (started < count) {
          one();
        }
      });
    };
    for (let i = 0; i < kConcurrency; i++) one();
  });
}

function firstSession() {
  return new Promise((resolve, reject) => {
    const socket = connectTls({});
    socket.on('error', reject);
    socket.once('session', (s) => { resolve(s); socket.destroy(); });
  });
}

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
  const full = await handshakes(kHandshakes, null);
  const session = await firstSession();
  const resumed = await handshakes(kHandshakes, session);
  const mbps = await bulk();
  const trips = await echo();
  console.log(`${full.perSecond.toFixed(0)} ${resumed.perSecond.toFixed(0)} ${resumed.reused} ${mbps.toFixed(0)} ${trips.toFixed(0)}`);
})().catch((e) => { console.log(`error ${e.code || e.message}`); process.exit(1); });
