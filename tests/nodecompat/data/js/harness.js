// A small checker shared by the data-module script tests. The test file's completion
// value is report(): "ok", or one line per failed check.
var failures = [];
function show(v) {
  if (v instanceof Uint8Array) return '<' + Array.from(v, (b) => b.toString(16).padStart(2, '0')).join(' ') + '>';
  if (typeof v === 'string') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(show).join(',') + ']';
  if (typeof v === 'object' && v !== null) return JSON.stringify(v);
  return String(v);
}
function hex(s) { return s.split(' ').filter(Boolean).map((h) => parseInt(h, 16)); }
function bytes(s) { return new Uint8Array(hex(s)); }
function check(label, actual, expected) {
  if (show(actual) !== show(expected)) failures.push(label + ': got ' + show(actual) + ', want ' + show(expected));
}
function same(label, actual, expected) {
  if (actual !== expected) failures.push(label + ': not the same object');
}
// `code`, when given, is the code the error must carry; without it the error has none.
function throws(label, fn, name, message, code) {
  try {
    fn();
  } catch (e) {
    const got = (e && e.name) + ': ' + (e && e.message);
    if (got !== name + ': ' + message) failures.push(label + ': threw ' + got + ', want ' + name + ': ' + message);
    if (code === undefined && e && 'code' in e) failures.push(label + ': carries a code');
    if (code !== undefined && !(e && e.code === code)) failures.push(label + ': code ' + (e && e.code) + ', want ' + code);
    return;
  }
  failures.push(label + ': did not throw');
}
function report() { return failures.length ? failures.join('\n') : 'ok'; }
