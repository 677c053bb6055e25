// The client side of net_server_bench.js, always run by Node.js 20: opens `connections`
// connections to 127.0.0.1:port, keeps one 64-byte message in flight on each for `ms`
// milliseconds and prints the echoed messages per second. Arguments: port connections ms.
'use strict';
const net = require('net');

const [port, connections, ms] = process.argv.slice(2).map(Number);
const message = Buffer.alloc(64, 120);
let echoed = 0;
let sending = true;
let open = 0;
const start = process.hrtime.bigint();

for (let i = 0; i < connections; i++) {
  const c = net.connect(port, '127.0.0.1');
  let pending = 0;
  c.setNoDelay(true);
  c.on('connect', () => {
    ++open;
    pending = 64;
    c.write(message);
  });
  c.on('data', (d) => {
    for (pending -= d.length; pending <= 0; pending += 64) {
      ++echoed;
      if (!sending) return c.end();
      c.write(message);
    }
  });
  c.on('error', (e) => {
    console.error(e.message);
    process.exitCode = 1;
  });
}

setTimeout(() => {
  sending = false;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log((echoed / seconds).toFixed(0), open);
}, ms);
