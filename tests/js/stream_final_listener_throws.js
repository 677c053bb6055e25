// oracle: node
// A listener that throws while a Writable finishes is reported as uncaught, whether _final
// completes at once or later; the stream's own completion does not swallow it.
const assert = require('assert');
const { Writable } = require('stream');

const caught = [];
process.on('uncaughtException', (err) => caught.push(err.message));

const syncFinal = new Writable({ write(c, e, cb) { cb(); }, final(cb) { cb(); } });
syncFinal.on('finish', () => { throw new Error('finish listener, final at once'); });
syncFinal.end('x');

const laterFinal = new Writable({ write(c, e, cb) { cb(); }, final(cb) { setTimeout(cb, 1); } });
laterFinal.on('finish', () => { throw new Error('finish listener, final later'); });
laterFinal.end('y');

setTimeout(() => {
  process.removeAllListeners('uncaughtException');
  assert.deepStrictEqual(caught.sort(), ['finish listener, final at once', 'finish listener, final later']);
  console.log('ok');
}, 50);
