// oracle: node
// Echo sessions between a script client and a script server as each side sees them, a
// client that ends inside 'connect', and the errors of refused connects.
'use strict';
const net = require('net');

const shown = (port) => (x) => (x === port ? 'PORT' : x instanceof Error ? x.message : x);

function record(emitter, names, log, port) {
  for (const name of names) {
    emitter.on(name, (...args) => log.push(`${name} ${JSON.stringify(args.map(shown(port)).map(String))}`));
  }
}

function echoSession(serverOptions, clientOptions) {
  return new Promise((resolve) => {
    const serverLog = [];
    const clientLog = [];
    const server = net.createServer(serverOptions, (s) => {
      record(s, ['end', 'finish', 'close'], serverLog);
      s.on('data', (d) => {
        serverLog.push('data ' + d);
        s.write(String(d).toUpperCase());
      });
      if (serverOptions.allowHalfOpen) s.on('end', () => s.end('bye'));
    });
    record(server, ['listening', 'close'], serverLog);
    server.listen(0, 'localhost', () => {
      const port = server.address().port;
      const c = net.connect({ port, host: 'localhost', ...clientOptions });
      record(c, ['lookup', 'connectionAttempt', 'connect', 'ready', 'end', 'finish', 'close'], clientLog, port);
      c.on('data', (d) => {
        clientLog.push('data ' + d);
        if (String(d) === 'HELLO') c.end();
      });
      c.on('close', () => server.close(() => {
        console.log('client:', clientLog.join(' | '));
        console.log('server:', serverLog.join(' | '));
        resolve();
      }));
      c.write('hello');
    });
  });
}

// A client that ends its socket inside its 'connect' listener still gets 'ready' first:
// 'connect' and 'ready' are one step, ahead of anything the listener started.
function endInConnect(last) {
  return new Promise((resolve) => {
    const server = net.createServer((s) => {
      s.resume();
      s.on('end', () => s.end());
    });
    server.listen(0, '127.0.0.1', () => {
      const c = net.connect(server.address().port, '127.0.0.1');
      const log = [];
      c.on('connect', () => {
        log.push('connect');
        c.end(last);
        server.close();
      });
      for (const name of ['ready', 'finish', 'end', 'close']) c.on(name, () => log.push(name));
      c.resume();
      c.on('close', () => resolve(`end(${last === undefined ? '' : JSON.stringify(last)}) in 'connect': ${log.join(' ')}`));
    });
  });
}

// Nothing listens on port 1: a port freed a moment before could be taken by a test running
// beside this one.
const kRefusedPort = 1;

function refused(options, port) {
  return new Promise((resolve) => {
    const c = net.connect(options);
    const log = [];
    c.on('error', (e) => {
      const nested = e.errors ? e.errors.map((n) => `${n.code} ${n.syscall} ${n.address}`).join(', ') : '-';
      log.push(`error ${e.constructor.name} ${JSON.stringify(e.message.replace(`:${port}`, ':PORT'))} ${e.code} ` +
               `${e.errno} ${e.syscall} ${e.address} ${e.port === port} [${nested}]`);
    });
    c.on('close', (hadError) => {
      log.push(`close ${hadError} ${c.destroyed} ${c.readyState}`);
      resolve(log);
    });
  });
}

(async () => {
  await echoSession({ allowHalfOpen: false }, {});
  await echoSession({ allowHalfOpen: true }, {});
  for (const last of [undefined, 'last words']) console.log(await endInConnect(last));
  const port = kRefusedPort;
  console.log((await refused({ port, host: '127.0.0.1' }, port)).join(' | '));
  const both = await refused({ port, host: 'localhost' }, port);
  if (both[0].includes('AggregateError')) {
    console.log(both.join(' | '));
  } else {
    console.log('skipped: localhost resolves to one address here');
  }
})();
