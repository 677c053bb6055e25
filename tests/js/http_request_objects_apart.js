// Every request and response of a server is an object of its own, however the first pair
// was changed: later pairs start with the same properties in the same order as the first
// had when it reached the handler, with values and stream state of their own.
'use strict';
const assert = require('assert');
const http = require('http');

const keys = (o) => Reflect.ownKeys(o).map(String).join(',');
const seen = [];
const server = http.createServer((req, res) => {
  const entry = { url: req.url, reqKeys: keys(req), resKeys: keys(res), req, res,
    states: [req._readableState, req._writableState, res._readableState, res._writableState] };
  entry.fresh = [res.statusCode, res.getHeader('x-first'), req.custom, req.listenerCount('data'),
    res.listenerCount('finish'), req.headers['x-n'], req.res === res, res.req === req, req.socket === res.socket];
  seen.push(entry);
  if (req.url === '/first') {
    // Everything a handler may change on the first pair.
    req.custom = 1;
    req.on('data', () => {});
    res.on('finish', () => {});
    res.statusCode = 201;
    res.setHeader('x-first', 'yes');
    req._readableState.highWaterMark = 1;
    res._writableState.defaultEncoding = 'latin1';
  }
  res.end(`body of ${req.url}`);
});

server.listen(0, '127.0.0.1', async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const get = (path, n) => new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: server.address().port, path, agent, headers: { 'x-n': String(n) } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve(`${res.statusCode} ${body}`));
    }).on('error', reject);
  });
  const bodies = [];
  for (const [n, path] of ['/first', '/second', '/third'].entries()) bodies.push(await get(path, n));
  assert.deepStrictEqual(bodies, ['201 body of /first', '200 body of /second', '200 body of /third']);
  assert.deepStrictEqual(seen.map((e) => e.fresh), [
    [200, undefined, undefined, 0, 0, '0', true, true, true],
    [200, undefined, undefined, 0, 0, '1', true, true, true],
    [200, undefined, undefined, 0, 0, '2', true, true, true],
  ]);
  for (const entry of seen.slice(1)) {
    assert.strictEqual(entry.reqKeys, seen[0].reqKeys);
    assert.strictEqual(entry.resKeys, seen[0].resKeys);
  }
  const states = seen.flatMap((e) => e.states);
  assert.strictEqual(new Set(states).size, states.length);
  assert.deepStrictEqual(seen.map((e) => [e.req._readableState.highWaterMark, e.res._writableState.defaultEncoding]),
    [[1, 'latin1'], [16384, 'utf8'], [16384, 'utf8']]);
  agent.destroy();
  server.close(() => console.log('ok'));
});
