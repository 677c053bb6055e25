// HTTP body benchmark: a server answering 64 KiB bodies (given as a Buffer and as a string)
// and taking 1 MiB uploads, driven by wrk -t2 -c50 for DURATION seconds each (5 by
// default) from a child process. Prints requests per second; run it under script-runner
// and under node side by side:
//
//   http_body_bench
'use strict';
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');

const seconds = process.env.DURATION || '5';
const body = Buffer.alloc(64 * 1024, 'abcdefgh');
const text = body.toString('latin1');

function wrk(url, extra = []) {
  return new Promise((resolve, reject) => {
    execFile('wrk', ['-t2', '-c50', `-d${seconds}s`, ...extra, url], (error, stdout) => {
      if (error) return reject(error);
      const rps = /Requests\/sec:\s+([\d.]+)/.exec(stdout);
      resolve(rps ? Number(rps[1]) : 0);
    });
  });
}

(async () => {
  const server = http.createServer((req, res) => {
    if (req.method === 'POST') {
      let received = 0;
      req.on('data', (chunk) => { received += chunk.length; });
      req.on('end', () => res.end(String(received)));
      return;
    }
    res.setHeader('Content-Type', 'application/octet-stream');
    res.end(req.url === '/string' ? text : body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const lua = path.join(os.tmpdir(), `http_body_bench_${process.pid}.lua`);
  fs.writeFileSync(lua, 'wrk.method = "POST"\nwrk.body = string.rep("u", 1048576)\n' +
                        'wrk.headers["Content-Type"] = "application/octet-stream"\n');
  try {
    console.log('http_64KiB_buffer_req_per_s', (await wrk(`${base}/buffer`)).toFixed(0));
    console.log('http_64KiB_string_req_per_s', (await wrk(`${base}/string`)).toFixed(0));
    console.log('http_1MiB_upload_req_per_s', (await wrk(`${base}/upload`, ['-s', lua])).toFixed(0));
  } finally {
    fs.unlinkSync(lua);
  }
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
