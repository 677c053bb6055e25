// oracle: node
// Net programs that end by themselves under Node.js end here too, with each socket's events
// in Node's order: a half-open server echoing until its client ends, writes after the peer's
// end, after destroy and after end, and a socket destroyed twice. Each socket's events are
// gathered on one line (two sockets' events interleave by timing, one socket's never).
'use strict';
const cp = require('child_process');
const net = require('net');
const path = require('path');

const here = path.dirname(path.resolve(process.argv[1]));

const log = (...args) => console.log(...args);
const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

function record(socket, seen) {
  socket.on('data', (d) => seen.push('data ' + d));
  for (const name of ['connect', 'end', 'finish']) socket.on(name, () => seen.push(name));
  socket.on('close', (hadError) => seen.push('close ' + hadError));
  socket.on('error', (e) => seen.push('error ' + e.code));
}
const writeResult = (seen, tag) => (err) => seen.push(tag + ' callback ' + (err ? err.code + ' ' + err.message : null));

async function halfOpenEcho() {
  const server = net.createServer({ allowHalfOpen: true });
  const served = [];
  const client = [];
  server.on('connection', (s) => {
    record(s, served);
    s.on('data', (d) => s.write(d));
    s.on('end', () => s.end());
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => c.end('ping'));
    record(c, client);
    c.on('close', resolve);
  });
  await new Promise((resolve) => server.close(resolve));
  log('half-open server', served.join(', '));
  log('half-open client', client.join(', '));
}

// The peer ended, so the socket ended its side too: a later write names the peer's end.
async function writeAfterPeerEnd() {
  const server = net.createServer((s) => s.end());
  const port = await listen(server);
  const seen = [];
  await new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    record(c, seen);
    c.on('close', () => {
      seen.push('write returns ' + c.write('late', writeResult(seen, 'write')));
      setTimeout(resolve, 20);
    });
  });
  await new Promise((resolve) => server.close(resolve));
  log('write after the peer ended', seen.join(', '));
}

async function writeAfterOwnEnd(destroyFirst) {
  const server = net.createServer((s) => s.resume());
  const port = await listen(server);
  const seen = [];
  await new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => {
      if (destroyFirst) {
        c.destroy();
        seen.push('write returns ' + c.write('late', writeResult(seen, 'write')));
        c.destroy(new Error('again'));
        seen.push('destroyed ' + c.destroyed);
      } else {
        c.end('x');
        seen.push('write returns ' + c.write('late', writeResult(seen, 'write')));
      }
    });
    record(c, seen);
    c.on('close', () => setTimeout(resolve, 20));
  });
  await new Promise((resolve) => server.close(resolve));
  log(destroyFirst ? 'write after destroy, destroyed twice' : 'write after end', seen.join(', '));
}

// The peer resets while 20 MB wait to go out: the writes that did not leave fail, 'error'
// comes once, 'finish' never, and the end callback and 'close' carry the failure. How many
// writes left before the reset is the kernel's business; a success after a failure is not.
// (Which of 'error' and the end callback comes first differs by timing under Node too.)
async function peerResetsWhileSending() {
  const buf = Buffer.alloc(2e6, 'a');
  const reset = (e) => (e.code === 'ECONNRESET' || e.code === 'EPIPE' ? 'reset' : e.code);
  const answers = [];
  const seen = { errors: [], finish: 0, endCallback: undefined, close: [] };
  const server = net.createServer((socket) => {
    socket.on('error', (e) => seen.errors.push(reset(e)));
    socket.on('finish', () => seen.finish++);
    for (let i = 0; i < 10; ++i) socket.write(buf, (err) => answers.push(err ? reset(err) : 'ok'));
    socket.end((err) => { seen.endCallback = err ? reset(err) : null; });
    socket.on('close', (hadError) => {
      seen.close.push(hadError, 'after the end callback: ' + (seen.endCallback !== undefined));
      server.close();
    });
  });
  const port = await listen(server);
  cp.spawn('python3', [path.join(here, 'net_fixtures', 'reset_peer.py'), String(port)], { stdio: 'inherit' });
  await new Promise((resolve) => server.on('close', resolve));
  const firstFailure = answers.indexOf('reset');
  log('peer resets while sending', JSON.stringify(seen));
  log('write callbacks', answers.length, 'answered, failures from the first on:',
      firstFailure >= 0 && answers.slice(firstFailure).every((a) => a === 'reset'));
}

// listen() and close() in one turn: the close callback runs, 'listening' never comes.
async function listenAndCloseInOneTurn() {
  const server = net.createServer();
  const seen = [];
  server.on('listening', () => seen.push('listening'));
  server.listen(0, '127.0.0.1');
  await new Promise((resolve) => server.close(() => resolve(seen.push('close callback'))));
  log('listen and close in one turn', seen.join(', '));
}

// A socket destroyed in the job that connected it never reaches the peer.
async function destroyRightAfterConnect() {
  let accepted = 0;
  const server = net.createServer((s) => {
    accepted++;
    s.destroy();
  });
  const port = await listen(server);
  const seen = [];
  await new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    record(c, seen);
    c.on('close', resolve);
    c.destroy();
    seen.push('destroyed ' + c.destroyed + ' ' + c.readyState);
  });
  await new Promise((resolve) => server.close(resolve));
  log('destroy right after connect', seen.join(', '), '; accepted', accepted);
}

// connect() again on a Socket whose first connection closed: the second connection ends and
// closes as the first did, whether the socket was resumed or has a 'data' listener.
async function reconnectAfterClose(reading) {
  const server = net.createServer((s) => s.end('bye'));
  const port = await listen(server);
  const seen = [];
  const client = new net.Socket();
  for (const name of ['connect', 'end', 'finish']) client.on(name, () => seen.push(name));
  client.on('close', (hadError) => seen.push('close ' + hadError));
  if (reading === 'data listener') client.on('data', (d) => seen.push('data ' + d));
  else client.resume();
  for (let round = 1; round <= 2; ++round) {
    await new Promise((resolve) => {
      client.once('close', resolve);
      client.connect(port, '127.0.0.1');
    });
    seen.push('|');
  }
  await new Promise((resolve) => server.close(resolve));
  log('reconnect,', reading, seen.join(', '));
}

// A stream paused by the program (pause(), or accepted with pauseOnConnect) stays paused when
// a 'data' listener is added: nothing flows until resume().
async function pausedStaysPaused() {
  const { Readable } = require('stream');
  const plain = new Readable({ read() {} });
  const seen = [];
  plain.pause();
  plain.on('data', (d) => seen.push('data ' + d));
  plain.push('x');
  plain.push(null);
  seen.push('flowing ' + plain.readableFlowing);
  await new Promise((resolve) => {
    plain.on('end', resolve);
    setImmediate(() => {
      seen.push('resume');
      plain.resume();
    });
  });
  log('paused Readable', seen.join(', '));

  const server = net.createServer({ pauseOnConnect: true }, (s) => {
    const served = [];
    s.on('data', (d) => served.push('data ' + d));
    served.push('flowing ' + s.readableFlowing);
    s.on('end', () => {
      log('pauseOnConnect', served.join(', '), ', end');
      s.end();
    });
    setImmediate(() => {
      served.push('resume');
      s.resume();
    });
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => c.end('test'));
    c.resume();
    c.on('close', resolve);
  });
  await new Promise((resolve) => {
    const answering = net.createServer((s) => s.end('hello'));
    answering.listen(0, '127.0.0.1', () => {
      const seen = [];
      const a = net.createConnection(answering.address().port, '127.0.0.1');
      a.pause();
      a.on('data', (d) => seen.push('data ' + d));
      seen.push('flowing ' + a.readableFlowing);
      a.on('connect', () => setImmediate(() => {
        seen.push('resume');
        a.resume();
      }));
      a.on('end', () => seen.push('end'));
      a.on('close', () => answering.close(() => resolve(log('paused client', seen.join(', ')))));
    });
  });
  await new Promise((resolve) => server.close(resolve));
}

process.on('exit', (code) => log('exit', code));
(async () => {
  await peerResetsWhileSending();
  await listenAndCloseInOneTurn();
  await destroyRightAfterConnect();
  for (const reading of ['resumed', 'data listener']) await reconnectAfterClose(reading);
  await pausedStaysPaused();
  await halfOpenEcho();
  await writeAfterPeerEnd();
  await writeAfterOwnEnd(false);
  await writeAfterOwnEnd(true);
})();
