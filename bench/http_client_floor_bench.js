// The least script work one keep-alive GET of http_client_keepalive_bench.js asks of an
// engine, with no host beneath it: a request, a socket and a response stream, the events a
// client sees ('socket', 'response', 'data', 'end', 'free', 'close', 'finish'), and the
// promise the benchmark awaits, the answer pushed on the next immediate. What this gives in
// script-runner bounds what any http client written in script can reach on this engine;
// beside Node.js 20 it shows how much of the gap is the engine itself. 1, 16 and 64 in
// flight; REQUESTS=<n> GETs each (20,000 by default). Prints "<name> <figure>" in GETs/s.
'use strict';
const { Duplex } = require('stream');

const count = Number(process.env.REQUESTS || '20000');

function get() {
  return new Promise((resolve, reject) => {
    const req = new Duplex({ write(chunk, encoding, callback) { callback(); }, read() {} });
    req.on('error', reject);
    const socket = new Duplex({ write(chunk, encoding, callback) { callback(); }, read() {} });
    setImmediate(() => {
      req.emit('socket', socket);
      const res = new Duplex({ read() {} });
      res.statusCode = 200;
      res.headers = { 'content-length': '11', 'content-type': 'text/plain' };
      req.emit('response', res);
      res.on('data', () => {});
      res.on('end', resolve);
      res.push(Buffer.from('hello world'));
      res.push(null);
      socket.emit('free');
      req.emit('close');
    });
    req.end();
  });
}

(async () => {
  for (const inFlight of [1, 16, 64]) {
    let started = 0;
    const start = process.hrtime.bigint();
    await Promise.all(Array.from({ length: inFlight }, async () => {
      while (started < count) {
        ++started;
        await get();
      }
    }));
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`least_script_get_${inFlight}_in_flight`, (count / elapsed).toFixed(0));
  }
})();
