// oracle: node
// An unhandled rejection reaches "unhandledRejection" with (reason, promise); a handler
// attached later gives "rejectionHandled" with the promise. A rejection handled in the
// same microtask run gives no event.
const assert = require('assert');
const events = [];
let late;
process.on('unhandledRejection', (reason, promise) => {
  events.push(`unhandledRejection ${reason.message} ${promise === late}`);
});
process.on('rejectionHandled', (promise) => {
  events.push(`rejectionHandled ${promise === late}`);
});
late = Promise.reject(new Error('late'));
const early = Promise.reject(new Error('early'));
early.catch(() => events.push('early caught'));
setTimeout(() => {
  late.catch(() => events.push('late caught'));
  setTimeout(() => {
    console.log(events.join('\n'));
    assert.strictEqual(events.length, 4);
  }, 10);
}, 10);
