// http server benchmark: a hello server driven by wrk (-t2 -c50, and one connection, DURATION
// seconds each, 10 by default) from a child process, so the figures are the server's own:
// requests per second, the 99th percentile latency, and the resident set size once the run is
// over. Two handler shapes: the whole answer given to end, and writeHead then end, whose head
// promises chunks (the body then goes as one chunk and the last, in the same write). Run it
// under script-runner and under node side by side, and in the real host, whose main
// context keeps its fixed turn:
//
//   http_server_bench          (script-runner and node, with their ratios)
//   xvfb-run -a host_script_bench bench/http_server_bench.js
'use strict';
const http = require('http');
const { execFile } = require('child_process');

const seconds = process.env.DURATION || '10';

// wrk's latency in milliseconds ("850.00us", "1.20ms", "2.01s").
const toMs = { us: 0.001, ms: 1, s: 1000, m: 60000 };

function parseWrk(text) {
  const rps = /Requests\/sec:\s+([\d.]+)/.exec(text);
  const p99 = /\s99%\s+([\d.]+)(us|ms|s|m)\b/.exec(text);
  return { rps: rps ? Number(rps[1]) : 0, p99: p99 ? Number(p99[1]) * toMs[p99[2]] : 0 };
}

function wrk(url, args) {
  return new Promise((resolve, reject) => {
    execFile('wrk', [...args, `-d${seconds}s`, '--latency', url], (error, stdout) =>
      error ? reject(error) : resolve(parseWrk(stdout)));
  });
}

(async () => {
  const server = http.createServer((req, res) => {
    if (req.url === '/head-end') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('hello world');
      return;
    }
    res.setHeader('Content-Type', 'text/plain');
    res.end('hello world');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const figures = await wrk(`${base}/`, ['-t2', '-c50']);
  console.log('http_hello_req_per_s', figures.rps.toFixed(0));
  console.log('http_hello_p99_ms', figures.p99.toFixed(2));
  console.log('http_hello_head_end_req_per_s', (await wrk(`${base}/head-end`, ['-t2', '-c50'])).rps.toFixed(0));
  console.log('http_hello_one_conn_req_per_s', (await wrk(`${base}/`, ['-t1', '-c1'])).rps.toFixed(0));
  console.log('http_hello_head_end_one_conn_req_per_s', (await wrk(`${base}/head-end`, ['-t1', '-c1'])).rps.toFixed(0));
  console.log('http_hello_rss_MiB', (process.memoryUsage().rss / 1048576).toFixed(1));
  await new Promise((resolve) => server.close(resolve));
  process.exit(0);
})();
