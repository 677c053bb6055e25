// net server benchmark: the script is an echo server for 64-byte messages over 1 and 100
// connections, driven by a Node.js 20 client in a child process (net_echo_client.js), so
// the figure is the server's own. Run under script-runner and node, and in the real host,
// whose main context keeps its fixed turn:
//
//   xvfb-run -a host_script_bench bench/net_server_bench.js
'use strict';
const net = require('net');
const path = require('path');
const { execFile } = require('child_process');

// The host runs the script as a module (with __dirname), the runners as the main script.
const here = typeof __dirname === 'string' ? __dirname : path.dirname(process.argv[1]);
const client = path.join(here, 'net_echo_client.js');

async function served(connections, ms) {
  const server = net.createServer((s) => {
    s.setNoDelay(true);
    s.on('data', (d) => s.write(d));
    s.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const out = await new Promise((resolve, reject) => {
    execFile('node', [client, String(server.address().port), String(connections), String(ms)], (error, stdout) =>
      error ? reject(error) : resolve(stdout));
  });
  await new Promise((resolve) => server.close(resolve));
  return Number(out.split(' ')[0]);
}

(async () => {
  console.log('server_echo_1_conn_msgs_per_s', (await served(1, 2000)).toFixed(0));
  console.log('server_echo_100_conn_msgs_per_s', (await served(100, 2000)).toFixed(0));
  process.exit(0);
})();
