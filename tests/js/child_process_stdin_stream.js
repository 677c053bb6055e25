// oracle: node
// A child's stdin is a writable stream: strings go in the encoding they are written with,
// callbacks and 'finish' come once the child's pipe took the bytes, and a write to a child
// that has stopped reading fails with EPIPE on the write's callback and on 'error'.
'use strict';
const cp = require('child_process');

// The child prints the bytes it read on its stdin in hex.
function hexOfInput(feed) {
  return new Promise((resolve) => {
    const c = cp.spawn('od', ['-An', '-v', '-tx1']);
    let out = '';
    const events = [];
    c.stdout.on('data', (d) => { out += d; });
    c.stdin.on('finish', () => events.push('finish'));
    c.on('close', (code) => resolve([out.replace(/\s/g, ''), code, events.join(',')]));
    feed(c.stdin, events);
  });
}

const cases = [
  ['write(Uint8Array)', (s) => { s.write(new Uint8Array([0x41, 0x42])); s.end(); }],
  ['write(latin1)', (s) => { s.write('\u00e9\u00ff', 'latin1'); s.end(); }],
  ['write(base64)', (s) => { s.write('QUJD', 'base64'); s.end(); }],
  ['write(utf16le)', (s) => { s.write('hi', 'utf16le'); s.end(); }],
  ['end(hex)', (s) => { s.end('4142', 'hex'); }],
  ['end(Buffer, cb)', (s, ev) => { s.end(Buffer.from('Z'), () => ev.push('end cb')); }],
  ['end(cb)', (s, ev) => { s.write('Q', () => ev.push('write cb')); s.end(() => ev.push('end cb')); }],
  ['write(hex, cb)', (s, ev) => {
    s.write('hi', () => ev.push('cb1'));
    s.write('6a6b', 'hex', () => ev.push('cb2'));
    s.end(function done() { ev.push('end cb'); });
  }],
  ['setDefaultEncoding', (s) => { s.setDefaultEncoding('hex'); s.write('ff00'); s.end(); }],
  ['unicode', (s) => { s.end('\u20ac\ud83d\ude00'); }],
  ['end()', (s) => { s.end(); }],
  ['write(empty)', (s, ev) => { s.write('', () => ev.push('empty cb')); s.end(); }],
];

(async () => {
  for (const [name, feed] of cases) console.log(name.padEnd(20), ...(await hexOfInput(feed)));

  // head reads 10 bytes and exits: the rest of a large write cannot be written.
  const d = cp.spawn('head', ['-c', '10']);
  let got = '';
  d.stdout.on('data', (b) => { got += b; });
  d.stdin.on('error', (e) => console.log('stdin error', e.code, e.syscall));
  await new Promise((resolve) => d.stdin.write(Buffer.alloc(8 << 20, 98), (err) => {
    console.log('write cb', err && err.code);
    resolve();
  }));
  d.stdin.end();
  await new Promise((resolve) => d.on('close', (code) => {
    console.log('head close', code, got, 'stdin destroyed', d.stdin.destroyed);
    resolve();
  }));

  // A child that never started: its write fails after the child's 'error' and adds no
  // 'error' of its own.
  const never = cp.spawn('no-such-program-anywhere');
  const seen = [];
  never.on('error', () => seen.push('child error'));
  never.stdin.on('error', () => seen.push('stdin error'));
  never.stdin.write('x', (e) => seen.push(`write cb ${e && e.code}`));
  await new Promise((resolve) => never.on('close', resolve));
  console.log('never started:', seen.join(', '));
})();
