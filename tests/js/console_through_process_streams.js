// oracle: node
// The global console prints through process.stdout.write and process.stderr.write: a
// program that replaces them gets every console line, by level, and one that wraps them
// passes the lines on. Console lines and direct writes keep the order they were made in.
'use strict';
const rows = [];

function capture(name, body) {
  const seen = { stdout: [], stderr: [] };
  const own = { stdout: process.stdout.write, stderr: process.stderr.write };
  process.stdout.write = (chunk) => seen.stdout.push(String(chunk)) > 0;
  process.stderr.write = (chunk) => seen.stderr.push(String(chunk)) > 0;
  try {
    body();
  } finally {
    process.stdout.write = own.stdout;
    process.stderr.write = own.stderr;
  }
  rows.push(`${name}: stdout ${JSON.stringify(seen.stdout)} stderr ${JSON.stringify(seen.stderr)}`);
}

capture('log, info, debug', () => {
  console.log('log %d', 1);
  console.info('info');
  console.debug('debug');
});
capture('warn, error, assert', () => {
  console.warn('warn');
  console.error('error', 2);
  console.assert(false, 'assert');
  console.assert(true, 'not printed');
});
capture('count, group, dir', () => {
  console.count();
  console.count('a');
  console.countReset('a');
  console.count('a');
  console.group('group');
  console.log('inside');
  console.groupEnd();
  console.dir(42);
});

// A wrapper that hands the line on to the stream's own write: the line is seen and shown.
const passed = [];
const own = process.stdout.write;
process.stdout.write = function (chunk, ...rest) {
  passed.push(String(chunk));
  return own.call(this, chunk, ...rest);
};
console.log('through the wrapper');
process.stdout.write = own;
rows.push(`wrapper saw ${JSON.stringify(passed)}`);

// Unreplaced, console lines and direct writes reach stdout in the order they were made.
console.log('order 1 (console)');
process.stdout.write('order 2 (write)\n');
console.log('order 3 (console)');
process.stdout.write('order 4 (write)\n');
console.log(rows.join('\n'));
