// oracle: node
// A script client against a peer that answers with canned raw bytes: codings listed twice or
// after another, a body read to the close that a reset cuts, header values that begin with a
// control byte, a head that is no HTTP at all, status lines without a reason or with codes of
// the wrong length, versions HTTP/1 does not read, a 101 with and without the protocol it
// switches to, header and reason bytes that are not UTF-8, and bodies the parser refuses
// after the head. Each answer is followed by a request on the same agent, so a connection
// kept after a misread answer, or bytes left on it, show.
'use strict';
const cp = require('child_process');
const path = require('path');
const http = require('http');

const here = path.dirname(path.resolve(process.argv[1]));
const peer = cp.spawn('python3', [path.join(here, 'http_fixtures', 'canned_answers.py')]);

// Text with each character outside printable ASCII as its code, so Latin-1 and U+FFFD differ.
const shown = (text) => text.replace(/[^\x20-\x7e]/g, (c) => `<${c.charCodeAt(0).toString(16)}>`);

function fetch(port, agent, name, extra) {
  return new Promise((resolve) => {
    const events = [];
    const options = Object.assign({ host: '127.0.0.1', port, path: `/${name}`, agent }, extra);
    const req = http.get(options, (res) => {
      events.push(`${res.statusCode} "${shown(res.statusMessage)}" ${shown(JSON.stringify(res.rawHeaders))}`);
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (chunk) => {
        // The peer resets the connection once the answer it sent has been read.
        if (body === '' && name.endsWith('-rst')) peer.stdin.write('rst\n');
        body += chunk;
      });
      res.on('end', () => {
        events.push(`end ${JSON.stringify(body)} complete=${res.complete} trailers=${shown(JSON.stringify(res.rawTrailers))}`);
      });
      res.on('aborted', () => events.push('aborted'));
      res.on('error', (error) => events.push(`response error ${error.code}`));
    });
    req.on('socket', (socket) => events.push(req.reusedSocket ? 'reused' : 'fresh'));
    req.on('information', (info) => events.push(`information ${info.statusCode}`));
    req.on('error', (error) => events.push(`error ${error.code}`));
    req.on('close', () => setImmediate(() => resolve(events.join(', '))));
  });
}

async function main(port) {
  const cases = ['chunked-chunked', 'gzip-chunked', 'chunked-then-gzip', 'close-delimited', 'close-delimited-rst',
    'length-rst', 'nul-first', 'esc-first', 'del-first', 'garbage', 'no-reason', 'no-reason-space', 'code-0',
    'code-000', 'code-099', 'code-99', 'code-1000', 'code-after-two-spaces', 'version-1.2', 'version-2.0',
    'switch-bare', 'switch-upgrade', 'eight-bit', 'eight-bit-trailer', 'bad-chunk-size', 'bad-trailer'];
  for (const name of cases) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const first = await fetch(port, agent, name);
    const next = await fetch(port, agent, 'next');
    console.log(`${name}: ${first} | next: ${next}`);
    agent.destroy();
  }
  // A signal that is null or undefined is no signal.
  for (const signal of [null, undefined]) {
    const agent = new http.Agent();
    console.log(`signal ${signal}: ${await fetch(port, agent, 'next', { signal })}`);
    agent.destroy();
  }
  peer.stdin.end();
}

peer.stdout.once('data', (d) => main(Number(String(d).trim())));
