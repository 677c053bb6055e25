// path.win32 keeps the Windows rules on this system.
const assert = require('assert');
const w = require('path').win32;
const cases = [
  ['join', ['a', '', 'b'], 'a\\b'], ['join', [], '.'],
  ['normalize', ['C:/x/../y/'], 'C:\\y\\'], ['normalize', ['C:'], 'C:.'],
  ['normalize', ['\\\\srv\\share\\a\\..\\b'], '\\\\srv\\share\\b'],
  ['resolve', ['C:\\b', 'D:\\a'], 'D:\\a'],
  ['relative', ['C:\\A\\b', 'c:\\a\\C'], '..\\C'],
  ['toNamespacedPath', ['C:\\x'], '\\\\?\\C:\\x'], ['toNamespacedPath', ['\\\\srv\\sh\\x'], '\\\\?\\UNC\\srv\\sh\\x'],
  ['toNamespacedPath', [''], ''],
  ['dirname', ['C:\\a\\b'], 'C:\\a'], ['dirname', ['C:\\a'], 'C:\\'], ['dirname', ['C:a'], 'C:'],
  ['dirname', ['\\\\srv\\share\\x'], '\\\\srv\\share\\'],
  ['basename', ['C:\\dir\\file.txt', '.txt'], 'file'], ['basename', ['C:file'], 'file'],
  ['isAbsolute', ['C:\\x'], true], ['isAbsolute', ['C:x'], false], ['isAbsolute', ['/x'], true],
  ['format', [{ root: 'C:\\', base: 'x' }], 'C:\\x'],
  ['matchesGlob', ['a\\b\\c.js', 'a/**/*.js'], false], ['matchesGlob', ['a\\b\\c.js', 'a\\**'], true],
  ['matchesGlob', ['a/b.js', 'a/?.js'], true],
];
for (const [fn, args, expected] of cases) {
  assert.strictEqual(w[fn](...args), expected, `${fn}(${JSON.stringify(args)})`);
}
assert.deepStrictEqual(w.parse('C:\\p\\x.tar.gz'), { root: 'C:\\', dir: 'C:\\p', base: 'x.tar.gz', ext: '.gz', name: 'x.tar' });
// The suffix is kept when it is the whole base name; runs of slashes before the last
// one go from a POSIX dirname.
const posix = require('path').posix;
assert.strictEqual(posix.basename('file.txt', 'file.txt'), 'file.txt');
assert.strictEqual(posix.dirname('//a//b//'), '//a');
assert.strictEqual(w._makeLong, w.toNamespacedPath);
assert.strictEqual(w.win32, w);
assert.throws(() => w.basename(5), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE',
  message: 'The "path" argument must be of type string. Received type number (5)' });
// A relative path resolves against the current directory, which has no drive here.
assert.strictEqual(w.resolve('x'), w.normalize(process.cwd ? process.cwd() + '\\x' : w.resolve('x')));
// The glob pattern cache is emptied when it is full and keeps working afterwards.
for (let i = 0; i < 300; i++) assert.strictEqual(w.matchesGlob(`f${i}.js`, `f${i}.*`), true);
