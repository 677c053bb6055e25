// runner-resolver: private
// What a script client reports when it cannot reach its server, and where it sends what its
// URL names: one 'error' with the socket failure's fields for a refused connection, the
// manager's own error for a name no resolver knows, a CONNECT's target as written, and a
// bracketed IPv6 host with its port.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const http = require('http');
const path = require('path');

const here = path.dirname(path.resolve(process.argv[1]));

// Every 'error' of one request, once it has closed.
function failures(options) {
  return new Promise((resolve) => {
    const errors = [];
    const req = http.get(options, () => assert.fail('no response expected'));
    req.on('error', (error) => errors.push(error));
    req.on('close', () => setImmediate(() => resolve(errors)));
  });
}

const fields = (error) => ({ code: error.code, syscall: error.syscall, address: error.address, port: error.port,
  errno: error.errno });

async function main() {
  // Nothing listens on port 1 and no test binds it, so the connect is refused; a port found
  // free and closed again could be taken by a test running beside this one.
  const refused = await failures({ host: '127.0.0.1', port: 1, path: '/' });
  assert.deepStrictEqual(refused.map(fields), [
    { code: 'ERR_HTTP_SOCKET', syscall: 'connect', address: '127.0.0.1', port: 1, errno: -111 }]);

  const unknown = await failures({ host: 'no-such-host.invalid', port: 80, path: '/' });
  assert.deepStrictEqual(unknown.map(fields), [
    { code: 'ERR_HTTP_REQUEST_FAILED', syscall: 'request', address: 'no-such-host.invalid', port: 80,
      errno: undefined }]);
  assert.strictEqual(unknown[0].message, 'request failed');

  // A CONNECT answer arrives as 'response'; the peer saw the target as written.
  const peer = cp.spawn('python3', [path.join(here, 'http_fixtures', 'http_peer.py')]);
  const port = await new Promise((resolve) => peer.stdout.once('data', (line) => resolve(Number(String(line)))));
  const target = await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'CONNECT', path: '127.0.0.1:9', agent: false });
    req.on('response', (res) => {
      res.resume();
      resolve(res.headers['x-target']);
    });
    req.end();
  });
  assert.strictEqual(target, '127.0.0.1:9');
  peer.kill('SIGTERM');

  const server = http.createServer((req, res) => res.end(req.url));
  await new Promise((resolve) => server.listen(0, '::1', resolve));
  const url = new URL(`http://[::1]:${server.address().port}/x`);
  assert.deepStrictEqual([url.hostname, url.port], ['[::1]', String(server.address().port)]);
  const body = await new Promise((resolve) => {
    http.get(url, { agent: false }, (res) => {
      let text = '';
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve(text));
    });
  });
  assert.strictEqual(body, '/x');
  server.close();
  console.log('http client errors ok');
}

main();
