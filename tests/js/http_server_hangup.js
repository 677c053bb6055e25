// oracle: node
// Clients that hang up with their requests in flight. The server's script never throws
// for it and its responses get no 'error': headers can be set until the head really went
// out, writes and ends after the hang-up are dropped, and every response emits 'close'.
'use strict';
const cp = require('child_process');
const http = require('http');

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}
const closed = (server) => new Promise((resolve) => server.close(resolve));

// Opens `count` connections, sends a GET on each, waits `hold` ms and closes them all
// without reading the answers. No time limit: a peer killed before it connected would leave
// the case waiting for a request that never comes (the runner bounds the whole script).
function hangUp(port, count, hold) {
  const code = 'import socket,sys,time\nn,h=int(sys.argv[2]),float(sys.argv[3])/1000\nss=[]\n' +
               'for i in range(n):\n  s=socket.create_connection(("127.0.0.1",int(sys.argv[1])))\n' +
               '  s.sendall(b"GET /r HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n")\n  ss.append(s)\n' +
               'time.sleep(h)\nfor s in ss: s.close()\n';
  const args = ['-c', code, String(port), String(count), String(hold)];
  return new Promise((resolve, reject) => cp.execFile('python3', args, (error) => (error ? reject(error) : resolve())));
}

// 'ok', or the code and message the call threw.
function attempt(fn) {
  try {
    fn();
    return 'ok';
  } catch (e) {
    return `threw ${e.code}: ${e.message}`;
  }
}

// Each case's handler runs once the client hung up and the response emitted 'close'; it
// answers what the script saw.
const cases = [
  {
    name: 'head never sent',
    before() {},
    after(res) {
      const seen = [
        'setHeader ' + attempt(() => res.setHeader('X-A', '1')),
        'appendHeader ' + attempt(() => res.appendHeader('X-A', '2')),
        'setHeaders ' + attempt(() => res.setHeaders(new Map([['X-B', 'b']]))),
        'removeHeader ' + attempt(() => res.removeHeader('X-B')),
        'addTrailers ' + attempt(() => res.addTrailers({ 'X-T': 't' })),
        'writeContinue ' + attempt(() => res.writeContinue()),
        'writeHead ' + attempt(() => res.writeHead(201, { 'X-C': 'c' })),
        'statusCode ' + res.statusCode,
      ];
      seen.push('write ' + res.write('late'), 'end gives the response ' + (res.end('end') === res));
      return seen;
    },
  },
  {
    name: 'head sent by a first write',
    before(res) {
      res.setHeader('Content-Type', 'text/plain');
      res.write('first');
    },
    after(res) {
      const seen = ['setHeader ' + attempt(() => res.setHeader('X-A', '1')), 'headersSent ' + res.headersSent];
      seen.push('write ' + res.write('late'), 'end gives the response ' + (res.end() === res));
      return seen;
    },
  },
];

async function oneCase(c) {
  const events = [];
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const server = http.createServer((req, res) => {
    for (const name of ['finish', 'error', 'close']) res.on(name, () => events.push('res ' + name));
    c.before(res);
    res.once('close', () => done(c.after(res)));
  });
  const port = await listen(server);
  await hangUp(port, 1, 100);
  const seen = await finished;
  await new Promise((resolve) => setTimeout(resolve, 50));
  console.log(c.name, JSON.stringify(seen), events.join(','));
  server.closeAllConnections();
  await closed(server);
}

// Many clients that send and hang up at once, against a handler that answers at once:
// some answers go out, others meet a connection that is already gone.
async function burst() {
  const count = 40;
  let requests = 0;
  let closes = 0;
  let errors = 0;
  const server = http.createServer((req, res) => {
    ++requests;
    res.on('error', () => ++errors);
    res.on('close', () => ++closes);
    res.setHeader('Content-Type', 'text/plain');
    res.end('hello world');
  });
  const port = await listen(server);
  await hangUp(port, count, 0);
  const end = Date.now() + 60000;
  while ((requests === 0 || closes < requests) && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  console.log('burst', `requests>0=${requests > 0} every response closed=${closes === requests} errors=${errors}`);
  server.closeAllConnections();
  await closed(server);
}

process.on('uncaughtException', (e) => console.log('uncaught', e.code, e.message));

(async () => {
  for (const c of cases) await oneCase(c);
  await burst();
})();
