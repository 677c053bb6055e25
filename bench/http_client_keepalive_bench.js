// http client benchmark: GETs from a script client whose agent keeps its connections
// alive, 1, 16 and 64 in flight, against the server on 127.0.0.1:HTTP_BENCH_PORT that
// http_client_bench starts and shares between the runtimes it compares. Each figure is
// answered requests per second over DURATION seconds (3 by default) after a short warm-up.
// REQUESTS=<n> makes each figure a fixed count of n GETs instead (no warm-up), for counting
// instructions per request independently of the machine's load. Prints "<name> <figure>".
'use strict';
const http = require('http');

const port = Number(process.env.HTTP_BENCH_PORT);
const seconds = Number(process.env.DURATION || '3');
const fixedCount = Number(process.env.REQUESTS || '0');

function get(agent) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/', agent }, (res) => {
      res.on('data', () => {});
      res.on('end', resolve);
    });
    req.on('error', reject);
  });
}

// `inFlight` loops of GETs for `ms` milliseconds, or until `count` were sent when it is
// given; the number answered.
async function loops(agent, inFlight, ms, count = Infinity) {
  const until = Date.now() + ms;
  let done = 0;
  let started = 0;
  await Promise.all(Array.from({ length: inFlight }, async () => {
    while (started < count && (count !== Infinity || Date.now() < until)) {
      ++started;
      await get(agent);
      ++done;
    }
  }));
  return done;
}

(async () => {
  if (!port) {
    console.error('HTTP_BENCH_PORT is not set: run this through http_client_bench');
    process.exit(2);
  }
  for (const inFlight of [1, 16, 64]) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: inFlight });
    if (!fixedCount) await loops(agent, inFlight, 300);
    const start = process.hrtime.bigint();
    const done = fixedCount ? await loops(agent, inFlight, 0, fixedCount) : await loops(agent, inFlight, seconds * 1000);
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`keepalive_get_${inFlight}_in_flight`, (done / elapsed).toFixed(0));
    agent.destroy();
  }
  process.exit(0);
})();
