// oracle: node
// err.stack starts with the error's "Name: message" line, and the frames of a CommonJS
// module give the lines of its own text.
const fs = require('fs'), os = require('os'), path = require('path');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stack-lines-'));
const file = path.join(dir, 'thrower.js');
fs.writeFileSync(file, [
  '// line 1',
  'exports.plain = function plain() {',
  '  throw new TypeError("bad thing happened");',
  '};',
  'exports.here = function here() { return new Error("x").stack; };',
].join('\n'));
const thrower = require(file);
const lineOf = (stack, name) => {
  const frame = stack.split('\n').find((l) => new RegExp('[ .]' + name + ' \\(').test(l)) || '';
  const m = /:(\d+):\d+\)?$/.exec(frame.trim());
  return m ? Number(m[1]) : 'no frame';
};
try { thrower.plain(); } catch (e) {
  console.log('first line:', JSON.stringify(e.stack.split('\n')[0]));
  console.log('line of plain:', lineOf(e.stack, 'plain'));
}
console.log('line of here:', lineOf(thrower.here(), 'here'));
try { null.x; } catch (e) { console.log('native error line:', e.stack.split('\n')[0].startsWith('TypeError: ')); }

class Named extends Error {
  constructor(m) { super(m); this.name = 'Named'; }
}
class Captured extends Error {
  constructor(m) { super(m); this.name = 'Captured'; Error.captureStackTrace(this, Captured); }
}
const edited = new Error('before');
edited.message = 'after';
const read = new Error('first');
const firstRead = read.stack.split('\n')[0];
read.message = 'second';
const plainObject = { name: 'Plain', message: 'object' };
Error.captureStackTrace(plainObject);
const rows = [
  ['subclass', new Named('m')], ['captureStackTrace', new Captured('c')], ['empty message', new Error('')],
  ['message edited before the first read', edited], ['range', new RangeError('r')],
  ['plain object', plainObject], ['no message', new TypeError()],
];
for (const [name, err] of rows) {
  console.log(name + ':', JSON.stringify(err.stack.split('\n')[0]), err.stack.endsWith('\n') ? 'trailing newline' : '');
}
console.log('kept after the first read:', read.stack.split('\n')[0] === firstRead);
const limit = Error.stackTraceLimit;
Error.stackTraceLimit = 0;
console.log('no frames:', JSON.stringify(new Error('alone').stack));
Error.stackTraceLimit = limit;
Error.prepareStackTrace = (err, frames) => 'custom ' + err.message + ' ' + Array.isArray(frames);
console.log('prepareStackTrace:', new Error('p').stack);
Error.prepareStackTrace = undefined;
fs.rmSync(dir, { recursive: true });
