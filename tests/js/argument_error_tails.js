// oracle: node
// The "Received ..." tail of argument errors, one formatter for every module that names a
// value it did not expect.
const path = require('path');
const rows = [
  () => path.basename(5),
  () => path.join('a', { size: 1 }),
  () => path.win32.extname(Symbol('s')),
  () => path.posix.normalize(null),
  () => path.join(function named() {}),
  () => path.join(10n),
  () => path.format('dir'),
  () => Buffer.alloc(2 ** 33),
  () => Buffer.alloc(4294967297.5),
  () => Buffer.alloc(1e21),
  () => Buffer.from('ab').compare(Buffer.from('a'), 1e21),
  () => Buffer.from('ab').compare(Buffer.from('a'), 2 ** 40),
  // One quoting for every received string: the quote that needs no escape, control
  // characters as \xNN, whether the string is a type's tail or a refused value.
  () => path.format("it's\x01\x7f"),
  () => path.format(`'"\t`),
  () => path.format('plain\x01\t'),
  () => require('fs').readFileSync("a'b\x00"),
  () => require('fs').readFileSync(`'"\x00` + 'x'.repeat(200)),
];
for (const row of rows) {
  try {
    console.log('no error', row());
  } catch (e) {
    console.log(e.code, e.message);
  }
}
