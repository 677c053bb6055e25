// Timer rules of this system: a 0 ms timeout created by the main script runs before an
// immediate; delays that cannot be used count as 0; a delay whose due time would pass
// the clock's range never fires (it does not wrap around and fire at once); handles
// convert to their id.
const assert = require('assert');
const out = [];

setImmediate(() => out.push('immediate'));
setTimeout(() => out.push('timeout 0'), 0);

for (const delay of [-5, NaN, 'abc', Infinity]) setTimeout(() => out.push(`delay ${String(delay)}`), delay);

const far = setTimeout(() => out.push('far timer fired'), 2 ** 62);
const farther = setTimeout(() => out.push('farther timer fired'), Number.MAX_VALUE);

const handle = setTimeout(() => out.push('cleared by id ran'), 5);
assert.strictEqual(String(handle), `[TimerHandle ${handle.id}]`);
assert.strictEqual(+handle, handle.id);
assert.strictEqual(handle.hasRef(), true);
const unref = handle.unref;
unref();
assert.strictEqual(handle.hasRef(), false);
handle.ref();
assert.strictEqual(handle.hasRef(), true);
clearTimeout(handle.id);

const byValueOf = setTimeout(() => out.push('cleared by valueOf ran'), 5);
clearTimeout({ valueOf: () => byValueOf.id });
const byString = setTimeout(() => out.push('string id does not clear'), 300);
clearTimeout(String(byString.id));
const immediate = setImmediate(() => out.push('cleared immediate ran'));
clearTimeout(immediate);

assert.strictEqual(queueMicrotask(42), null);
assert.throws(() => queueMicrotask(), { name: 'TypeError', message: 'Expected at least 1 arguments but received 0' });
assert.throws(() => setTimeout('code'), { message: 'Timer callback must be a function' });

let nestedTurns = 0;
setImmediate(() => {
  setImmediate(() => out.push(`nested immediate after ${nestedTurns} timer turn(s)`));
  setTimeout(() => nestedTurns++, 0);
});

setTimeout(() => {
  assert.strictEqual(far.hasRef(), true);
  clearTimeout(far);
  clearTimeout(farther);
  assert.deepStrictEqual(out, [
    'timeout 0',
    'delay -5',
    'delay NaN',
    'delay abc',
    'delay Infinity',
    'immediate',
    'nested immediate after 1 timer turn(s)',
    'string id does not clear',
  ]);
}, 600);
