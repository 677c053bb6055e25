// Stream construction and write-cycle benchmark, run by script-runner and by Node.js 20:
// constructions of Readable, Writable and Duplex with no options, and whole cycles of a
// Writable and of a Duplex whose _write completes at once: construct, write, end, 'finish',
// destroy, 'close', then the next. An argument N (default 1) scales the counts, so a
// profiler can run a fixed amount of work; a second argument names the one figure to run.
// Prints "<name> <figure>" in operations per second.
'use strict';
const { Readable, Writable, Duplex } = require('stream');

const scale = Number(process.argv[2]) || 1;
const only = process.argv[3];
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

function rate(name, count, body) {
  if (only && only !== name) return;
  const start = process.hrtime.bigint();
  body(count);
  console.log(`${name} ${(count / seconds(start)).toFixed(0)}`);
}

function constructions() {
  const n = 100000 * scale;
  let kept = null;
  rate('new_readable', n, (k) => { for (let i = 0; i < k; i++) kept = new Readable(); });
  rate('new_writable', n, (k) => { for (let i = 0; i < k; i++) kept = new Writable(); });
  rate('new_duplex', n, (k) => { for (let i = 0; i < k; i++) kept = new Duplex(); });
  return kept;
}

function writeNow(chunk, encoding, callback) {
  callback();
}
function readNothing() {}

// One cycle after another, each started from the previous one's 'close'. `endChunk` ends
// with the chunk, as a response's end does, rather than writing it first.
function cycles(name, count, make, endChunk) {
  if (only && only !== name) return Promise.resolve();
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    let left = count;
    const step = () => {
      if (left-- === 0) {
        console.log(`${name} ${(count / seconds(start)).toFixed(0)}`);
        resolve();
        return;
      }
      const stream = make();
      stream.on('finish', () => stream.destroy());
      stream.on('close', step);
      if (endChunk) {
        stream.end('hello world');
      } else {
        stream.write('hello world');
        stream.end();
      }
    };
    step();
  });
}

(async () => {
  constructions();
  const n = 50000 * scale;
  await cycles('writable_cycle', n, () => new Writable({ write: writeNow }));
  await cycles('duplex_cycle', n, () => new Duplex({ write: writeNow, read: readNothing }));
  await cycles('duplex_end_chunk_cycle', n, () => new Duplex({ write: writeNow, read: readNothing }), true);
})();
