// oracle: node
// A script server against python3 raw sockets and curl on loopback, for the handler shapes
// people write and the peers that pipeline, half-close or hang up: each answer arrives
// whole, in request order, with the headers the script set and no others, and no peer's
// bytes (or missing bytes) end the process or leave a connection behind.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const http = require('http');

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const closed = (server) => new Promise((resolve) => server.close(resolve));

// Runs each connection's steps in turn, one connection after the other, and answers what
// each received (latin1 text). Steps: ["send", text], ["shut"] (end the sending side),
// ["until", text] (read until the text arrived), ["other", text] (send the text on a second
// connection and wait for its close), ["close"] (close at once). After its last step a
// connection reads until the server closes. One process serves many connections: a python3
// start is slow on a loaded machine.
function peers(port, connections) {
  const code = `
import json, socket, sys
def run(steps):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.settimeout(60)
    got = b""
    for step in steps:
        if step[0] == "send":
            s.sendall(step[1].encode("latin1"))
        elif step[0] == "shut":
            s.shutdown(socket.SHUT_WR)
        elif step[0] == "until":
            while step[1].encode("latin1") not in got:
                d = s.recv(65536)
                if not d:
                    break
                got += d
        elif step[0] == "other":
            o = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
            o.sendall(step[1].encode("latin1"))
            while o.recv(65536):
                pass
            o.close()
        elif step[0] == "close":
            s.close()
            return got.decode("latin1")
    while True:
        try:
            d = s.recv(65536)
        except OSError:
            break
        if not d:
            break
        got += d
    s.close()
    return got.decode("latin1")
sys.stdout.write(json.dumps([run(steps) for steps in json.loads(sys.stdin.read())]))
`;
  return new Promise((resolve, reject) => {
    const child = cp.execFile('python3', ['-c', code, String(port)], { maxBuffer: 1 << 24 },
      (error, stdout) => (error ? reject(error) : resolve(JSON.parse(stdout))));
    child.stdin.end(JSON.stringify(connections));
  });
}

// The responses in `text`, in order: status, the framing and type headers, and the body.
function responses(text, heads = []) {
  const out = [];
  let at = 0;
  while (at < text.length) {
    const headEnd = text.indexOf('\r\n\r\n', at);
    if (headEnd < 0) {
      out.push(`cut: ${JSON.stringify(text.slice(at, at + 40))}`);
      break;
    }
    const lines = text.slice(at, headEnd).split('\r\n');
    const status = lines.shift().split(' ')[1];
    const headers = {};
    for (const line of lines) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
    }
    at = headEnd + 4;
    let body = '';
    const head = heads.shift();
    if (head || status === '204' || status === '304' || status[0] === '1') {
      // no body follows
    } else if (headers['transfer-encoding'] === 'chunked') {
      for (;;) {
        const sizeEnd = text.indexOf('\r\n', at);
        if (sizeEnd < 0) {
          body += ' <cut>';
          at = text.length;
          break;
        }
        const size = parseInt(text.slice(at, sizeEnd), 16);
        at = sizeEnd + 2;
        if (size === 0) {
          at = text.indexOf('\r\n', at) + 2;
          break;
        }
        body += text.slice(at, at + size);
        at += size + 2;
      }
    } else {
      const length = Number(headers['content-length'] || 0);
      body = text.slice(at, at + length);
      at += length;
    }
    // A body's framing is the server's choice; a length on a bodiless answer is not.
    const bodiless = head || status === '204' || status === '304';
    const shown = ['content-length', 'content-type'].filter((name) => name in headers)
      .filter((name) => name !== 'content-length' || bodiless);
    out.push(`${status} [${shown.join(' ')}] ${body.length > 64 ? `${body.length} bytes` : JSON.stringify(body)}`);
  }
  return out;
}

const get = (path, extra = '') => `GET ${path} HTTP/1.1\r\nHost: t\r\n${extra}\r\n`;
const post = (path, body, extra = '') =>
  `POST ${path} HTTP/1.1\r\nHost: t\r\nContent-Length: ${body.length}\r\n${extra}\r\n${body}`;

// What the requests of the cut table saw, by path.
const events = {};
let release = null;  // lets the streaming handler go on
const statusSeen = [];
function handler(req, res) {
  const path = req.url;
  if (path === '/end') return res.end('hello');
  if (path === '/head-end') {
    res.writeHead(200, { 'X-A': '1' });
    return res.end('hello');
  }
  if (path === '/set-end') {
    res.setHeader('Content-Type', 'text/html');
    return res.end('<p>hello</p>');
  }
  if (path === '/write-end') {
    res.write('hel');
    return res.end('lo');
  }
  if (path === '/204' || path === '/304') {
    res.writeHead(Number(path.slice(1)));
    return res.end();
  }
  if (path === '/stream') {
    res.write('first;');
    release = () => res.end('second');
    return undefined;
  }
  if (path === '/go') {
    release();
    return res.end('went');
  }
  if (path === '/early') {
    // Answers before reading the body.
    return res.end('early');
  }
  if (path === '/chunks') {
    res.write('ab');
    res.write('cd');
    return res.end();
  }
  if (path === '/chunks-on-end' || path === '/first') {
    req.resume();
    req.on('end', () => {
      res.write('ab');
      res.write('cd');
      res.end();
    });
    return undefined;
  }
  if (path === '/length') {
    res.setHeader('Content-Length', 4);
    res.write('ab');
    return res.end('cd');
  }
  if (path.startsWith('/status/')) {
    // An unusable status throws at the call that would send the head; nothing goes out, and
    // the response can still be answered.
    const [, , code, how] = path.split('/');
    res.statusCode = code === 'text' ? 'abc' : Number(code);
    try {
      if (how === 'head') res.writeHead(res.statusCode);
      else if (how === 'write') res.write('x');
      else res.end('x');
      statusSeen.push(`${path} no throw`);
    } catch (e) {
      statusSeen.push(`${path} ${e.name} ${e.code} ${e.message} sent=${res.headersSent}`);
    }
    res.statusCode = 200;
    return res.end('ok');
  }
  const seen = [];
  events[path] = seen;
  if (path.endsWith('listening')) req.on('error', (e) => seen.push(`error ${e.code}`));
  req.on('aborted', () => seen.push(`aborted ${req.aborted}`));
  req.on('close', () => seen.push('close'));
  const collect = () => {
    let bytes = 0;
    req.on('data', (d) => {
      bytes += d.length;
    });
    req.on('end', () => {
      seen.push(`end ${bytes}`);
      res.end(`${req.method} ${path} ${bytes}`);
    });
  };
  // A reader that starts late lets the body fill its stream first: it starts once the stream
  // holds the whole body or as much as it takes before it stops the socket (a minute only
  // ends a wait for a stream that never fills).
  if (path === '/late') {
    const wanted = Math.min(Number(req.headers['content-length']), req.readableHighWaterMark);
    const until = Date.now() + 60000;
    const wait = () => (req.readableLength >= wanted || Date.now() > until ? collect() : setTimeout(wait, 1));
    wait();
  } else {
    collect();
  }
  return undefined;
}

// The server's open connections once none is left; the minute only ends a wait for one that
// never closes.
async function connections(server) {
  const until = Date.now() + 60000;
  for (;;) {
    const n = await new Promise((resolve) => server.getConnections((e, count) => resolve(count)));
    if (n === 0) return 0;
    if (Date.now() > until) return 'some left';
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

(async () => {
  process.on('uncaughtException', (e) => console.log('uncaught', e.code, e.message));
  const server = http.createServer(handler);
  const port = await listen(server);

  // The shapes users write, on one keep-alive connection of curl's.
  const curl = await new Promise((resolve) => cp.execFile('curl', ['-s', '-w', ' <%{http_code} %{content_type} %{num_connects}>\n',
    ...['/end', '/head-end', '/set-end', '/write-end'].map((p) => `http://127.0.0.1:${port}${p}`)],
  (e, out) => resolve(out)));
  console.log('curl:', JSON.stringify(curl.trim().split('\n')));

  const close = 'Connection: close\r\n';
  const wire = [
    // Headers nobody asked for: none on bodiless answers, no made-up type.
    ['bodiless', [['send', get('/204') + get('/304') + 'HEAD /end HTTP/1.1\r\nHost: t\r\n\r\n' + get('/end', close)]],
      [false, false, true, false]],
    // The first chunk of a streamed answer arrives while the handler waits for a request the
    // peer sends only once it has that chunk.
    ['stream', [['send', get('/stream', close)], ['until', 'first;'], ['other', get('/go', close)]]],
    // Keep-alive after bodies that arrive in one read, and after a body that filled the
    // stream of a reader that starts late, the next request coming once the answer did.
    ...[16 * 1024, 1024 * 1024].flatMap((size) => [
      [`body ${size}`, [['send', post('/up', 'x'.repeat(size)) + get('/next', close)]]],
      [`late reader ${size}`, [['send', post('/late', 'x'.repeat(size))], ['until', `/late ${size}`],
        ['send', get('/next', close)]]],
    ]),
    ['pipelined', [['send', get('/end') + get('/write-end') + get('/a') + get('/b', close)]]],
    // A half-close after whole requests: each is answered, then the connection closes.
    ['half-close', [['send', get('/end') + post('/p', 'abc')], ['shut']]],
  ];
  const answers = await peers(port, wire.map(([, steps]) => steps));
  wire.forEach(([name, , heads], i) => console.log(`${name}:`, JSON.stringify(responses(answers[i], heads || []))));

  // The same request cut in its head, in its body and after it, with and without a
  // half-close first, and one whose request listens for errors; a peer that closes after an
  // early answer; an expectation the server refuses. After each the server answers the next
  // request, and in the end it holds no connection.
  const table = [];
  for (const [where, cut] of [['head', 20], ['body', -4], ['after', 0]]) {
    for (const shut of [false, true]) {
      const path = `/cut-${where}${shut ? '-shut' : ''}`;
      const whole = post(path, '0123456789');
      table.push([path, whole.slice(0, cut > 0 ? cut : whole.length + cut), shut]);
    }
  }
  table.push(['/cut-listening', post('/cut-listening', '0123456789').slice(0, -4), false]);
  const cutPeers = [];
  for (const [, bytes, shut] of table) {
    cutPeers.push([['send', bytes], ...(shut ? [['shut']] : []), ['close']], [['send', get('/end', close)]]);
  }
  cutPeers.push([['send', post('/early', '0123456789').slice(0, -4)], ['until', 'early'], ['close']],
    [['send', post('/x', '0123456789', 'Expect: foo\r\n').slice(0, -4)], ['until', '\r\n\r\n'], ['close']],
    [['send', get('/end', close)]]);
  const cutAnswers = await peers(port, cutPeers);
  // Every close is handled once no connection is left: the events are all in.
  const left = await connections(server);
  table.forEach(([path], i) => {
    console.log(`${path}:`, JSON.stringify([events[path] || [], responses(cutAnswers[2 * i]).length,
      responses(cutAnswers[2 * i + 1])]));
  });
  const rest = cutAnswers.slice(2 * table.length).map((text) => responses(text));
  console.log('early answer, refused expectation, next:', JSON.stringify(rest));
  console.log('connections left:', left);

  // Unusable status codes, set or given to writeHead, then a usable one.
  const statusPeers = [];
  for (const code of ['1000', '99', 'text']) {
    for (const how of ['end', 'write', 'head']) statusPeers.push([['send', get(`/status/${code}/${how}`, close)]]);
  }
  const statusAnswers = await peers(port, statusPeers);
  console.log('status:', JSON.stringify(statusSeen), JSON.stringify(statusAnswers.map((text) => responses(text))));

  // A peer that half-closes after its request gets the whole answer, chunked or sized, with
  // keep-alive or without.
  const halfClosed = [];
  for (const path of ['/chunks', '/chunks-on-end', '/length']) {
    for (const extra of [close, '']) halfClosed.push([['send', get(path, extra)], ['shut']]);
  }
  const halfAnswers = await peers(port, halfClosed);
  console.log('half-closed:', JSON.stringify(halfAnswers.map((text) => responses(text))));

  // A request that asks for a protocol switch is an ordinary request while nobody listens
  // for 'upgrade'; with a listener the socket is the listener's.
  const upgradeAsk = 'Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n';
  const unheard = await peers(port, [[['send', get('/end', upgradeAsk)], ['until', 'hello'], ['send', get('/end', close)]]]);
  server.on('upgrade', (req, socket, head) => {
    socket.end(`HTTP/1.1 101 Switching Protocols\r\n\r\n${req.url} ${head.length}`);
  });
  const heard = await peers(port, [[['send', get('/up', 'Connection: Upgrade\r\nUpgrade: x\r\n') + 'raw']]]);
  server.removeAllListeners('upgrade');
  console.log('upgrade:', JSON.stringify(responses(unheard[0])), JSON.stringify(heard));
  await closed(server);

  // The documented 'clientError' handler answers a malformed request, a chunked body framed
  // loosely and a head that takes too long with a 400; a peer gone before the answer changes
  // nothing; nothing after a fault is served, and the server answers the next connection.
  const guarded = http.createServer({ headersTimeout: 300, requestTimeout: 400, connectionsCheckingInterval: 50 },
    handler);
  const clientErrors = [];
  guarded.on('clientError', (err, socket) => {
    clientErrors.push(err.code === 'ERR_HTTP_REQUEST_TIMEOUT' ? 'timeout' : 'malformed');
    socket.end('HTTP/1.1 400 Bad Request\r\n\r\n');
  });
  const guardedPort = await listen(guarded);
  const first = 'POST /first HTTP/1.1\r\nHost: t\r\n';
  const chunked = `${first}Transfer-Encoding: chunked\r\n\r\n`;
  const second = get('/second');
  const faults = [
    ['nul in a header', 'GET /a HTTP/1.1\r\nX-A: a\0b\r\n\r\n'],
    ['chunk data without CRLF', `${chunked}3\r\nabcXX0\r\n\r\n${second}`],
    ['chunk data running on', `${chunked}3\r\nabcdef\r\n0\r\n\r\n${second}`],
    ['chunk size with a space', `${chunked}3 \r\nabc\r\n0\r\n\r\n${second}`],
    ['chunk lines ended by LF', `${chunked}3\nabc\n0\n\n${second}`],
    ['chunk extensions over 16 KiB', `${chunked}3;${'e'.repeat(17000)}\r\nabc\r\n0\r\n\r\n${second}`],
    ['Transfer-Encoding twice', `${first}Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n${second}`],
    ['chunked twice', `${first}Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n${second}`],
    ['folded Transfer-Encoding', `${first}Transfer-Encoding: gzip,\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n${second}`],
  ];
  const faultAnswers = await peers(guardedPort, [
    ...faults.map(([, bytes]) => [['send', bytes]]),
    [['send', 'GET /a HTTP/1.1\r\nX-A: a\0b\r\n\r\n'], ['close']],
    [['send', 'GET /slow HTTP/1.1\r\nHost: t\r\n']],
    [['send', `${chunked}3;a=b\r\nabc\r\n0\r\n\r\n${get('/end', close)}`]],
  ]);
  faults.forEach(([name], i) => console.log(`${name}:`, JSON.stringify(responses(faultAnswers[i]))));
  console.log('time-out, then well framed:', JSON.stringify(faultAnswers.slice(-2).map((text) => responses(text))));
  // (Node.js adds an ECONNRESET of the peer gone, when its write meets the reset.)
  console.log('client errors:', JSON.stringify([...new Set(clientErrors)].sort()), await connections(guarded));
  await closed(guarded);
  console.log('done');
})();
