// The Node.js side of net_bench: the same loops over the net module. Prints "<name> <figure>".
'use strict';
const net = require('net');

function listen(onConnection) {
  return new Promise((resolve) => {
    // Peers go away mid-stream at the end of each loop: their resets are expected.
    const server = net.createServer((s) => {
      s.on('error', () => {});
      onConnection(s);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function connectAccept(total, inFlight) {
  const server = await listen((s) => s.destroy());
  const port = server.address().port;
  const started = process.hrtime.bigint();
  await new Promise((resolve) => {
    let begun = 0;
    let done = 0;
    const one = () => {
      begun++;
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        if (++done === total) resolve();
        else if (begun < total) one();
      });
      c.on('error', () => {});
    };
    for (let i = 0; i < inFlight; i++) one();
  });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  server.close();
  return total / seconds;
}

async function echo(sockets, ms) {
  const server = await listen((s) => s.on('data', (d) => s.write(d)));
  const port = server.address().port;
  const message = Buffer.alloc(64, 'e');
  const clients = await Promise.all(
    Array.from({ length: sockets }, () => new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => resolve(c));
      c.on('error', () => {});
    })));
  let trips = 0;
  let running = true;
  for (const c of clients) {
    let got = 0;
    c.on('data', (d) => {
      got += d.length;
      while (got >= 64) {
        got -= 64;
        trips++;
        if (running) c.write(message);
      }
    });
  }
  const started = process.hrtime.bigint();
  for (const c of clients) c.write(message);
  await new Promise((r) => setTimeout(r, ms));
  running = false;
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  for (const c of clients) c.destroy();
  server.close();
  return trips / seconds;
}

async function turnCost(pairs, turns) {
  const accepted = [];
  const server = await listen((s) => accepted.push(s));
  const port = server.address().port;
  const clients = [];
  for (let i = 0; i < pairs; i += 100) {
    clients.push(...await Promise.all(Array.from({ length: Math.min(100, pairs - i) }, () => new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => resolve(c));
      c.on('error', () => {});
    }))));
  }
  while (accepted.length < pairs) await new Promise((r) => setImmediate(r));
  const started = process.hrtime.bigint();
  for (let i = 0; i < turns; i++) await new Promise((r) => setImmediate(r));
  const us = Number(process.hrtime.bigint() - started) / 1e3 / turns;
  for (const s of clients.concat(accepted)) s.destroy();
  server.close();
  return us;
}

(async () => {
  console.log(`connect+accept/s ${(await connectAccept(2000, 50)).toFixed(1)}`);
  for (const n of [1, 100, 1000]) console.log(`echo-rt/s-${n} ${(await echo(n, 2000)).toFixed(1)}`);
  console.log(`turn-us-10000-sockets ${(await turnCost(5000, 2000)).toFixed(3)}`);
})();
