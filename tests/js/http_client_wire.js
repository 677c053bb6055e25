// oracle: node
// The bytes a client request puts on the wire, as one python3 listener on loopback
// records them: request line, header lines (sorted, Connection left out, the port shown
// as PORT) and the body where its framing says how long it is.
'use strict';
const cp = require('child_process');
const http = require('http');

const listener = `
import json, select, socket, sys
servers = [socket.create_server(("127.0.0.1", 0)), socket.create_server(("::1", 0), family=socket.AF_INET6)]
print(servers[0].getsockname()[1], servers[1].getsockname()[1], flush=True)
def read_request(c):
    data = b""
    c.settimeout(5)
    while b"\\r\\n\\r\\n" not in data:
        chunk = c.recv(4096)
        if not chunk: break
        data += chunk
    head, _, body = data.partition(b"\\r\\n\\r\\n")
    lines = head.decode("latin-1").split("\\r\\n")
    fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    if "content-length" in fields:
        while len(body) < int(fields["content-length"]):
            chunk = c.recv(4096)
            if not chunk: break
            body += chunk
        shown = body.decode("latin-1")
    elif "transfer-encoding" in fields:
        shown = "<chunked>"
    else:
        c.settimeout(0.3)
        try:
            while True:
                chunk = c.recv(4096)
                if not chunk: break
                body += chunk
        except socket.timeout:
            pass
        shown = body.decode("latin-1")
    return {"line": lines[0], "headers": lines[1:], "body": shown}
while True:
    ready, _, _ = select.select(servers + [sys.stdin], [], [])
    if sys.stdin in ready: break
    for s in ready:
        c, _ = s.accept()
        print(json.dumps(read_request(c)), flush=True)
        c.close()
`;

function startListener() {
  const child = cp.spawn('python3', ['-c', listener]);
  let buffered = '';
  const waiting = [];
  const lines = [];
  child.stdout.on('data', (d) => {
    buffered += d;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, at);
      buffered = buffered.slice(at + 1);
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  // The next line, or null when none comes in time.
  const next = (ms = 5000) => new Promise((resolve) => {
    if (lines.length) return resolve(lines.shift());
    const timer = setTimeout(() => {
      waiting.splice(waiting.indexOf(take), 1);
      resolve(null);
    }, ms);
    const take = (line) => {
      clearTimeout(timer);
      resolve(line);
    };
    waiting.push(take);
  });
  return { child, next };
}

function show(record, ports) {
  const portText = new RegExp(`:(${ports.join('|')})\\b`, 'g');
  const headers = record.headers
    .filter((h) => !/^connection:/i.test(h))
    .map((h) => h.replace(portText, ':PORT'))
    .sort();
  return [record.line, ...headers.map((h) => '  ' + h), '  body: ' + JSON.stringify(record.body)].join('\n');
}

async function main() {
  const { child, next } = startListener();
  const ports = (await next(30000)).split(' ').map(Number);
  const [port, port6] = ports;
  const cases = [
    ['POST end with a body', { method: 'POST' }, (r) => r.end('hello')],
    ['POST end without a body', { method: 'POST' }, (r) => r.end()],
    ['POST with two writes', { method: 'POST' }, (r) => { r.write('a'); r.write('b'); r.end(); }],
    ['GET end with a body', {}, (r) => r.end('data')],
    ['PUT with its own length', { method: 'put', headers: { 'Content-Length': 2 } }, (r) => r.end('ab')],
    ['auth option', { auth: 'user:pa ss', path: '/a?b=c' }, (r) => r.end()],
    ['cookie and other arrays', { headers: { Cookie: ['a=1', 'b=2'], 'X-Two': ['x', 'y'] } }, (r) => r.end()],
    ['no Host', { setHost: false, headers: { 'x-only': '1' } }, (r) => r.end()],
    ['Host for ::1', { host: '::1', port: port6 }, (r) => r.end()],
    ['a lookup of its own', {
      host: 'wire.test',
      lookup: (h, o, cb) => (o.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
    }, (r) => r.end()],
    ['Expect sends the head at once', { method: 'POST', headers: { Expect: '100-continue' } }, () => {}],
  ];
  for (const [name, options, drive] of cases) {
    const req = http.request({ host: '127.0.0.1', port, agent: false, ...options });
    req.on('error', () => {});
    drive(req);
    const line = await next();
    req.destroy();
    console.log(name + ':\n' + (line ? show(JSON.parse(line), ports) : 'nothing arrived'));
  }
  const url = http.request(`http://us:pw@127.0.0.1:${port}/u`, { agent: false });
  url.on('error', () => {});
  url.end();
  console.log('URL credentials:\n' + show(JSON.parse(await next()), ports));
  url.destroy();
  child.stdin.end();
}

main();
