// Sequential GETs from a script client to a script server in the same process, one at a
// time: the median latency with a keep-alive agent and with a new connection per request
// (agent: false), each over SAMPLES requests (300 by default), and the rate of a long run of
// COUNT agent: false requests (20,000 by default). Printed as "<name> <requests per second>"
// lines (a median latency as its inverse), by http_sequential_bench under script-runner and
// Node.js 20 alike.
'use strict';
const http = require('http');

const samples = Number(process.env.SAMPLES || '300');
const count = Number(process.env.COUNT || '20000');

function get(port, agent) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/', agent }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
  });
}

async function median(port, agent) {
  const times = [];
  for (let i = 0; i < samples; i++) {
    const start = process.hrtime.bigint();
    await get(port, agent);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

const server = http.createServer((req, res) => res.end('ok'));
server.listen(0, '127.0.0.1', async () => {
  const { port } = server.address();
  const agent = new http.Agent({ keepAlive: true });
  console.log(`keep-alive-median ${(1000 / await median(port, agent)).toFixed(1)}`);
  agent.destroy();
  console.log(`agent-false-median ${(1000 / await median(port, false)).toFixed(1)}`);
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) await get(port, false);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`agent-false-${count} ${(count / seconds).toFixed(1)}`);
  server.close();
});
