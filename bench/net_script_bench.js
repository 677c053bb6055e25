// net script benchmark, run by script-runner and by Node.js 20: echo round trips of
// 64-byte messages over 1 and 100 connections, and 1 GiB piped from a Readable into a
// socket whose server discards it. Prints "<name> <figure>".
'use strict';
const net = require('net');
const { Readable } = require('stream');

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

function echoServer() {
  const server = net.createServer((s) => {
    s.on('data', (d) => s.write(d));
    s.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function echo(connections, perConnection) {
  const server = await echoServer();
  const port = server.address().port;
  const message = Buffer.alloc(64, 120);
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: connections }, () => new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    let left = perConnection;
    let pending = 0;
    c.on('data', (d) => {
      pending -= d.length;
      while (pending <= 0 && left > 0) {
        if (pending === 0) {
          left--;
          pending = 64;
          c.write(message);
        } else {
          pending = 0;
        }
      }
      if (left === 0 && pending <= 0) c.end();
    });
    c.on('close', resolve);
    c.on('connect', () => {
      left--;
      pending = 64;
      c.write(message);
    });
  })));
  const rate = (connections * perConnection) / seconds(start);
  await new Promise((resolve) => server.close(resolve));
  return rate;
}

async function pipe(total) {
  const server = net.createServer((s) => s.on('data', () => {}).on('error', () => {}));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const chunk = Buffer.alloc(64 * 1024, 7);
  let sent = 0;
  const source = new Readable({
    read() {
      if (sent >= total) return this.push(null);
      sent += chunk.length;
      this.push(chunk);
    },
  });
  const start = process.hrtime.bigint();
  const socket = net.connect(server.address().port, '127.0.0.1');
  source.pipe(socket);
  await new Promise((resolve) => socket.on('close', resolve));
  const rate = total / 1048576 / seconds(start);
  await new Promise((resolve) => server.close(resolve));
  return rate;
}

(async () => {
  console.log('echo_1_conn_msgs_per_s', (await echo(1, 20000)).toFixed(0));
  console.log('echo_100_conn_msgs_per_s', (await echo(100, 500)).toFixed(0));
  console.log('pipe_1GiB_MiB_per_s', (await pipe(1024 * 1024 * 1024)).toFixed(1));
})();
