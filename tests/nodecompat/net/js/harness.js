// A small checker shared by the address script tests. `net` holds the address exports;
// the test file's completion value is report(): "ok", or one line per failed check.
var failures = [];
function show(v) {
  if (typeof v === 'string') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(show).join(',') + ']';
  if (typeof v === 'object' && v !== null) return JSON.stringify(v);
  return String(v);
}
function check(label, actual, expected) {
  if (show(actual) !== show(expected)) failures.push(label + ': got ' + show(actual) + ', want ' + show(expected));
}
// `code` null: an engine error, which carries no code.
function throws(label, fn, name, code, message) {
  try {
    fn();
  } catch (e) {
    const got = [e && e.name, e && e.code, e && e.message];
    const want = [name, code === null ? undefined : code, message === undefined ? got[2] : message];
    if (show(got) !== show(want)) failures.push(label + ': threw ' + show(got) + ', want ' + show(want));
    return;
  }
  failures.push(label + ': did not throw');
}
function report() { return failures.length ? failures.join('\n') : 'ok'; }
