// TCP relay benchmark, run by script-runner and by Node.js 20: a client writes N MiB (256 by
// default, the first argument) in 64 KiB chunks, honouring 'drain', to a relay that pipes
// each connection both ways to an echo server, and reads everything back; all three ends in
// one process, half-open so that the client's end travels through and the echo's end comes
// back. A byte count short of what was sent is an error. Prints "<name> <figure>" in MiB/s:
//
//   tcp_relay_bench
'use strict';
const net = require('net');

const MiB = 1024 * 1024;
const total = (Number(process.argv[2]) || 256) * MiB;

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

(async () => {
  const echo = net.createServer({ allowHalfOpen: true }, (s) => s.pipe(s));
  const echoPort = await listen(echo);
  const relay = net.createServer({ allowHalfOpen: true }, (c) => {
    const up = net.connect({ port: echoPort, host: '127.0.0.1', allowHalfOpen: true });
    c.pipe(up);
    up.pipe(c);
  });
  const relayPort = await listen(relay);
  const chunk = Buffer.alloc(64 * 1024, 'x');
  let sent = 0;
  let got = 0;
  const start = process.hrtime.bigint();
  const client = net.connect({ port: relayPort, host: '127.0.0.1', allowHalfOpen: true }, function write() {
    while (sent < total) {
      sent += chunk.length;
      if (!client.write(chunk)) return client.once('drain', write);
    }
    client.end();
  });
  client.on('data', (d) => { got += d.length; });
  await new Promise((resolve) => client.on('end', resolve));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (got !== total) throw new Error(`relay: ${got} of ${total} bytes came back`);
  console.log('relay_MiB_per_s', (total / MiB / seconds).toFixed(1));
  echo.close();
  relay.close();
})();
