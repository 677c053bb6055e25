// oracle: node
// A script client against a python3 peer that says less than its headers promise or hangs
// up: bodiless statuses with a length on a kept-open connection, header values padded with
// spaces, a body cut off by the peer (with and without an 'error' listener), a request
// destroyed mid-body, a body ended by the connection, and a server that answers before it
// reads the body. The process must live through all of it and then exit on its own.
'use strict';
const cp = require('child_process');
const path = require('path');
const http = require('http');
const { finished } = require('stream');

const here = path.dirname(path.resolve(process.argv[1]));
const peer = cp.spawn('python3', [path.join(here, 'http_fixtures', 'http_peer.py')]);
let port;

// The events of one request, its response and the body, as a line.
function fetch(options, onResponse) {
  return new Promise((resolve) => {
    const events = [];
    const done = () => resolve(events.join(' '));
    const req = http.request({ host: '127.0.0.1', port, ...options }, (res) => {
      events.push(`response ${res.statusCode}`);
      res.on('data', (chunk) => events.push(`data ${chunk}`));
      res.on('end', () => events.push('end'));
      res.on('aborted', () => events.push(`aborted ${res.aborted}`));
      res.on('close', () => {
        events.push('close');
        done();
      });
      if (onResponse) onResponse(res, req, events);
    });
    req.on('error', (error) => {
      events.push(`request error ${error.code}`);
      done();
    });
    req.end();
  });
}

async function main() {
  // No body whatever the length says; the next request on the one connection gets through.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (const code of [204, 304]) console.log(code, await fetch({ path: `/status?code=${code}`, agent }));
  console.log('after', await fetch({ path: '/data?n=3', agent }));
  agent.destroy();

  const spaced = await new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: '/spaces', agent: false }, (res) => {
      res.resume();
      resolve(JSON.stringify([res.headers['x-a'], res.headers['x-b'], res.headers['x-c'], res.rawHeaders.slice(0, 6)]));
    });
  });
  console.log('spaces', spaced);

  // Cut by the peer: 'error' only for a listener, 'aborted' and 'close' always.
  console.log('cut, listening', await fetch({ path: '/cut', agent: false }, (res, req, events) => {
    res.on('error', (error) => events.push(`error ${error.code} ${error.message}`));
  }));
  console.log('cut, not listening', await fetch({ path: '/cut', agent: false }));

  // Destroyed by the script mid-body: finished() hears of it.
  console.log('destroyed', await fetch({ path: '/hold', agent: false }, (res, req, events) => {
    res.once('data', () => req.destroy());
    finished(res, (error) => events.push(`finished ${error && error.code}`));
  }));

  console.log('closing', await fetch({ path: '/closing', agent: false }));

  // The server answers before it reads the body; no request reports a write error.
  const pool = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let responses = 0;
  const errors = [];
  for (let i = 0; i < 20; i++) {
    await new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port, path: '/early', method: 'POST', agent: pool,
        headers: { 'Content-Length': 6 } }, (res) => {
        responses++;
        res.resume();
      });
      req.on('error', (error) => errors.push(error.code));
      req.on('close', resolve);
      req.write('abc');
      req.end('def');
    });
  }
  pool.destroy();
  console.log('answered early', responses, JSON.stringify(errors));
}

peer.stdout.once('data', (line) => {
  port = Number(String(line).trim());
  main().finally(() => peer.kill('SIGTERM'));
});
process.on('exit', () => console.log('exit'));
