// oracle: node
// A script client against a peer that answers with canned raw bytes: codings listed twice or
// after another, a body read to the close that a reset cuts, header values that begin with a
// control byte and a head that is no HTTP at all. Each answer is followed by a request on the
// same agent, so a connection kept after a misread answer, or bytes left on it, show.
'use strict';
const cp = require('child_process');
const path = require('path');
const http = require('http');

const here = path.dirname(path.resolve(process.argv[1]));
const peer = cp.spawn('python3', [path.join(here, 'http_fixtures', 'canned_answers.py')]);

function fetch(port, agent, name) {
  return new Promise((resolve) => {
    const events = [];
    const req = http.get({ host: '127.0.0.1', port, path: `/${name}`, agent }, (res) => {
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (chunk) => {
        // The peer resets the connection once the answer it sent has been read.
        if (body === '' && name.endsWith('-rst')) peer.stdin.write('rst\n');
        body += chunk;
      });
      res.on('end', () => events.push(`end ${JSON.stringify(body)} complete=${res.complete}`));
      res.on('aborted', () => events.push('aborted'));
      res.on('error', (error) => events.push(`response error ${error.code}`));
    });
    req.on('socket', (socket) => events.push(req.reusedSocket ? 'reused' : 'fresh'));
    req.on('error', (error) => events.push(`error ${error.code}`));
    req.on('close', () => setImmediate(() => resolve(events.join(', '))));
  });
}

async function main(port) {
  const cases = ['chunked-chunked', 'gzip-chunked', 'chunked-then-gzip', 'close-delimited', 'close-delimited-rst',
    'length-rst', 'nul-first', 'esc-first', 'del-first', 'garbage'];
  for (const name of cases) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const first = await fetch(port, agent, name);
    const next = await fetch(port, agent, 'next');
    console.log(`${name}: ${first} | next: ${next}`);
    agent.destroy();
  }
  peer.stdin.end();
}

peer.stdout.once('data', (d) => main(Number(String(d).trim())));
