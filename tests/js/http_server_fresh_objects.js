// oracle: node
// Every request and response is a stream of its own: what a script did to an earlier pair
// does not show in the next, and a default changed in between shows in a server made after
// the change.
'use strict';
const http = require('http');
const stream = require('stream');
const { EventEmitter } = require('events');

const seen = [];
// Written when the first request has closed, whenever that falls against the client's end.
let firstAfterClose = 'the first request never closed';
const handle = (req, res) => {
  const state = (name, emitter) => `${name} x=${emitter.listenerCount('x')} max=${emitter.getMaxListeners()}`;
  seen.push(`${req.url}: ${state('req', req)} ${state('res', res)} hwm=${req.readableHighWaterMark} ` +
    `flowing=${req.readableFlowing} buffered=${req.readableLength} ` +
    `hidden-shown=${Object.keys(req).filter((key) => key.startsWith('__')).length}`);
  if (req.url === '/first') {
    req.on('x', () => {});
    res.on('x', () => {});
    req.setMaxListeners(3);
    res.setMaxListeners(4);
    req.on('close', () => {
      firstAfterClose = `/first after close: flowing=${req.readableFlowing} ended=${req.readableEnded} ` +
        `hidden-shown=${Object.keys(req).filter((key) => key.startsWith('__')).length}`;
    });
    return res.end('first');
  }
  // A listener's rejection reaches the emitter's rejection handler only where the capture
  // default was on when the emitter was made.
  res[Symbol.for('nodejs.rejection')] = (error, type) => {
    seen.push(`${req.url}: captured ${error.message} from ${type}`);
    res.end('second');
  };
  res.on('x', async () => {
    throw new Error('rejected');
  });
  res.emit('x');
  return undefined;
};

function get(server, path) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: server.address().port, path, agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

const listening = () => new Promise((resolve) => {
  const server = http.createServer(handle);
  server.listen(0, '127.0.0.1', () => resolve(server));
});
const closed = (server) => new Promise((resolve) => server.close(resolve));

(async () => {
  const first = await listening();
  seen.push(`body ${await get(first, '/first')}`);
  EventEmitter.captureRejections = true;
  stream.setDefaultHighWaterMark(false, 1024);
  const second = await listening();
  seen.push(`body ${await get(second, '/second')}`);
  await closed(first);
  await closed(second);
  for (const line of seen) console.log(line);
  console.log(firstAfterClose);
})();
