// oracle: node
// A keep-alive connection belongs to its request until the script has read the response's
// end. A request that destroys its socket, its response or itself once the whole response
// arrived, but before that end, never hands the connection on: the request waiting for the
// agent's only socket gets a connection of its own and its whole answer. A small answer read
// through 'readable' comes as one 'readable' and its end; requests made from the previous
// one's end each find the pool as the agent's limits leave it.
'use strict';
const http = require('http');
const net = require('net');

// A raw keep-alive peer: every request head is answered with its path as the body; it counts
// the connections it accepted.
function peer() {
  const server = net.createServer((socket) => {
    server.connections += 1;
    let pending = '';
    socket.on('data', (bytes) => {
      pending += bytes;
      let end;
      while ((end = pending.indexOf('\r\n\r\n')) >= 0) {
        const path = pending.slice(0, end).split(' ')[1];
        pending = pending.slice(end + 4);
        const body = 'x'.repeat(100) + path;
        socket.write(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\nConnection: keep-alive\r\n\r\n${body}`);
      }
    });
    socket.on('error', () => {});
  });
  server.connections = 0;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// How request A lets go of its answer, once that answer has come whole.
const shapes = {
  'socket destroyed in data': (a, res, log) => res.once('data', () => {
    a.socket.destroy();
    log('A socket destroyed');
  }),
  'request destroyed in data': (a, res, log) => res.once('data', () => {
    a.destroy();
    log('A destroyed');
  }),
  'response destroyed unread': (a, res, log) => {
    res.destroy();
    log('A response destroyed');
  },
  'request destroyed unread': (a, res, log) => setImmediate(() => {
    a.destroy();
    log('A destroyed');
  }),
  'read after a pause': (a, res, log) => setImmediate(() => {
    res.on('end', () => log('A end'));
    res.resume();
  }),
  'read at once': (a, res, log) => {
    res.on('end', () => log('A end'));
    res.resume();
  },
};

async function letGo(name) {
  const server = await peer();
  const port = server.address().port;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const lines = [];
  const log = (line) => lines.push(line);
  await new Promise((resolve) => {
    let left = 2;
    const done = () => { if (--left === 0) resolve(); };
    const a = http.get({ port, host: '127.0.0.1', path: '/a', agent }, (res) => {
      res.on('error', (e) => log('A response error ' + e.code));
      res.on('aborted', () => log('A aborted'));
      shapes[name](a, res, log);
    });
    a.on('error', (e) => log('A error ' + e.code));
    a.on('close', () => { log('A close'); done(); });
    const b = http.get({ port, host: '127.0.0.1', path: '/b', agent }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => log(`B end ${body.length} ${body.slice(-2)}`));
    });
    b.on('error', (e) => log('B error ' + e.code));
    b.on('close', () => { log('B close'); done(); });
  });
  agent.destroy();
  server.close();
  // The two requests' events interleave by timing; each request's own order is its own.
  console.log(name, '| connections', server.connections, '|', lines.sort().join('; '));
}

// A paused answer that came whole, let go once B is queued behind it: destroying its socket
// closes the request at once, destroying the request reads the answer out to its end, and
// destroying the response aborts it. B is answered only then, on a connection of its own.
const letGoPaused = {
  socket: (a, res) => res.socket.destroy(),
  request: (a) => a.destroy(),
  response: (a, res) => res.destroy(),
};
async function pausedThenLetGo(how) {
  const server = await peer();
  const port = server.address().port;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const lines = [];
  await new Promise((resolve) => {
    const a = http.get({ port, host: '127.0.0.1', path: '/a', agent }, (res) => {
      res.pause();
      res.on('end', () => lines.push('A end'));
      res.on('aborted', () => lines.push('A aborted'));
      const b = http.get({ port, host: '127.0.0.1', path: '/b', agent }, (bres) => {
        lines.push('B response');
        bres.resume();
        bres.on('end', resolve);
      });
      setImmediate(() => {
        lines.push('destroying A ' + how);
        letGoPaused[how](a, res);
      });
    });
    a.on('close', () => lines.push('A close'));
  });
  agent.destroy();
  server.close();
  console.log('paused,', how, 'destroyed |', lines.join('; '), '| connections', server.connections);
}

// A small answer read through 'readable' comes whole in one 'readable', then ends. The second
// request is made from the first one's end, before that connection is free: it opens the
// agent's second connection, and both stay free afterwards.
async function readableAndFreeSockets() {
  const server = await peer();
  const port = server.address().port;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 2, maxFreeSockets: 2 });
  const get = (path, next) => http.get({ port, host: '127.0.0.1', path, agent }, (res) => {
    const seen = [];
    res.on('readable', () => {
      let chunk;
      let got = '';
      while ((chunk = res.read()) !== null) got += chunk;
      seen.push('readable ' + got.length);
    });
    res.on('end', () => next(seen.concat('end').join(', ')));
  });
  const [first, second] = await new Promise((resolve) => {
    get('/1', (first) => get('/2', (second) => resolve([first, second])));
  });
  await new Promise((resolve) => setImmediate(resolve));
  const free = Object.values(agent.freeSockets).reduce((n, list) => n + list.length, 0);
  console.log('readable |', first, '|', second, '| free sockets', free, '| connections', server.connections);
  agent.destroy();
  server.close();
}

(async () => {
  for (const name of Object.keys(shapes)) await letGo(name);
  for (const how of Object.keys(letGoPaused)) await pausedThenLetGo(how);
  await readableAndFreeSockets();
})();
