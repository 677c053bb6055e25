// oracle: node
// runner-timeout: 600
// A source that pushes inside _read, piped into a sink whose writes complete at once, moves
// 50,000 chunks without nesting one read inside the next: every byte arrives, in order, and
// the events come in the usual order. A sink that completes some writes later makes the pipe
// pause and resume on 'drain' in the middle of that run.
const assert = require('assert');
const { Readable, Writable } = require('stream');

const total = 50000;

function run({ name, pushesPerRead, laterEvery, hwm }) {
  return new Promise((resolve) => {
    const events = [];
    let drains = 0;
    const note = (event) => {
      if (events[events.length - 1] !== event) events.push(event);
    };
    let pushed = 0;
    let reads = 0;
    const source = new Readable({
      read() {
        reads++;
        for (let i = 0; i < pushesPerRead; i++) {
          if (pushed === total) {
            this.push(null);
            return;
          }
          // Each chunk carries its index, so a lost or reordered chunk shows.
          const chunk = Buffer.alloc(8);
          chunk.writeUInt32LE(pushed++, 0);
          if (!this.push(chunk)) return;
        }
      },
    });
    let received = 0;
    let bytes = 0;
    const sink = new Writable({
      highWaterMark: hwm,
      write(chunk, encoding, callback) {
        assert.strictEqual(chunk.readUInt32LE(0), received);
        received++;
        bytes += chunk.length;
        if (laterEvery && received % laterEvery === 0) setImmediate(callback);
        else callback();
      },
    });
    sink.on('pipe', () => note('pipe'));
    sink.on('drain', () => {
      drains++;
      note('drain');
    });
    source.on('end', () => note('end'));
    sink.on('finish', () => {
      note('finish');
      assert.ok(reads >= total / pushesPerRead);
      resolve(`${name}: ${received} chunks, ${bytes} bytes, ${drains} drains; ${events.join(' ')}`);
    });
    source.pipe(sink);
  });
}

(async () => {
  const cases = [
    { name: 'one push per read', pushesPerRead: 1, laterEvery: 0 },
    { name: 'three pushes per read, every 1000th write completed later', pushesPerRead: 3, laterEvery: 1000, hwm: 1 },
  ];
  for (const c of cases) console.log(await run(c));
})();
