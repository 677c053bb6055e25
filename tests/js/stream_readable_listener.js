// oracle: node
// A 'readable' listener on a stream with nothing buffered starts the first read, and a
// read(0) asks the source for data without taking any: every chunk reaches the reader.
'use strict';
const { Readable } = require('stream');

const seen = {};
function source(name, pushes) {
  const chunks = pushes.slice();
  seen[name] = [];
  return new Readable({
    read() {
      const next = chunks.shift();
      if (next === undefined) return;
      if (next !== null && next.later !== undefined) setTimeout(() => this.push(next.later), 1);
      else this.push(next);
    },
  }).on('end', () => seen[name].push('end'));
}

function drain(name, stream) {
  stream.on('readable', () => {
    let chunk;
    while ((chunk = stream.read()) !== null) seen[name].push(String(chunk));
  });
}

// A chunk pushed inside _read, then the end; chunks pushed on later turns; only the end.
drain('sync', source('sync', ['a', null]));
drain('async', source('async', [{ later: 'x' }, { later: 'y' }, { later: null }]));
drain('empty', source('empty', [null]));

// read(0) on a paused stream starts a read and leaves the chunk for read().
const zero = source('zero', ['first', null]);
seen.zero.push(String(zero.read(0)), zero.readableLength, String(zero.read()));
zero.resume();

process.on('exit', () => {
  for (const name of ['sync', 'async', 'empty', 'zero']) console.log(name, seen[name].join(' '));
});

// A source that ends inside _read with nothing pushed: its end is announced by 'readable',
// whose read() meets it, and 'end' and 'close' follow.
{
  const log = [];
  const r = new Readable({ read() { this.push(null); } });
  r.on('readable', () => log.push('readable, read ' + r.read()));
  r.on('end', () => log.push('end'));
  r.on('close', () => console.log('ended inside _read:', log.concat('close').join(', ')));
}
