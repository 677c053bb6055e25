// oracle: node
// The posix path flavour (the module value on this system) over a table of cases.
const path = require('path');
const rows = [
  ['join', []], ['join', ['a', '', 'b']], ['join', ['/a/', '../b', './c/']], ['join', ['', '']],
  ['normalize', ['']], ['normalize', ['/a//b/../c/.']], ['normalize', ['a/../..']], ['normalize', ['./x/']],
  ['normalize', ['//']], ['resolve', ['/a/b', './c', '../d']], ['resolve', ['/x', '', '/y', 'z']],
  ['relative', ['/a/b/c', '/a/d']], ['relative', ['/a', '/a']], ['relative', ['/a/b', '/a/b/c/d']],
  ['dirname', ['/a/b/']], ['dirname', ['a']], ['dirname', ['/a']], ['dirname', ['']],
  ['basename', ['/a/b.txt', '.txt']], ['basename', ['/a/b/']],
  ['extname', ['.bashrc']], ['extname', ['a.b.c']], ['extname', ['a.']], ['extname', ['..']],
  ['isAbsolute', ['/x']], ['isAbsolute', ['x/']], ['toNamespacedPath', ['a/b']],
  ['parse', ['/home/u/file.tar.gz']], ['parse', ['rel/x']], ['parse', ['/']],
  ['format', [{ root: '/', base: 'x' }]], ['format', [{ dir: '/d', name: 'n', ext: 'e' }]],
  ['format', [{ name: 'n', ext: '.e' }]],
];
for (const [fn, args] of rows) console.log(fn, JSON.stringify(args), JSON.stringify(path[fn](...args)));
console.log(path.sep, path.delimiter, path === path.posix, path.win32.posix === path, path.win32.sep);
for (const bad of [() => path.join(1), () => path.format(null)]) {
  try {
    bad();
  } catch (e) {
    console.log(e.name, e.code, e.message);
  }
}
