// The plain script runner starts with no shared library but the C library's own (ld.so,
// libc, libm): every further one costs each context start its mapping, relocations and
// pages. Sanitizer builds link their runtimes dynamically and are skipped.
'use strict';
const assert = require('assert');
const fs = require('fs');

const libraries = new Set();
for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\n')) {
  const path = line.split(/\s+/)[5];
  if (path && /\.so(\.|$)/.test(path)) libraries.add(path.slice(path.lastIndexOf('/') + 1));
}
if ([...libraries].some((name) => /^lib[a-z]*san\.so/.test(name))) {
  console.log('skipped: sanitizer runtime loaded');
  process.exit(77);
}
const unexpected = [...libraries].filter((name) => !/^(ld-linux-x86-64|libc|libm)\.so/.test(name));
assert.deepStrictEqual(unexpected, []);
assert.ok(libraries.has('libc.so.6'));
console.log('ok');
