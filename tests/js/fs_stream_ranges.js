// oracle: node
// A file stream's start and end are checked when the stream is made: a value that is
// not a whole byte offset throws from the constructor (so it can be caught there), and
// a good range still reads as before.
'use strict';
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-stream-ranges-');
const file = root + '/letters';
fs.writeFileSync(file, 'abcdefg');

const reads = [
  { start: 1.5 },
  { start: 'a' },
  { start: -1 },
  { start: null },
  { start: NaN },
  { start: 2 ** 53 },
  { start: 1n },
  { start: 'a start given as a long string of text' },
  { start: "it's" },
  { start: 'it\'s "a"\n' },
  { start: 'a\tb\\c' },
  { start: () => 0 },
  { end: 'x' },
  { end: 2.5 },
  { end: -3 },
  { end: null },
  { end: {} },
];

for (const options of reads) {
  try {
    const stream = fs.createReadStream(file, options);
    stream.destroy();
    console.log('read made');
  } catch (e) {
    console.log('read', e.name, e.code, e.message);
  }
}

for (const options of [{ start: 1.5 }, { start: 'b' }, { start: -2 }]) {
  try {
    fs.createWriteStream(root + '/out', options).destroy();
    console.log('write made');
  } catch (e) {
    console.log('write', e.name, e.code, e.message);
  }
}

const chunks = [];
fs.createReadStream(file, { start: 2, end: 4 })
  .on('data', (chunk) => chunks.push(chunk))
  .on('close', () => {
    console.log('range read', Buffer.concat(chunks).toString());
    fs.rmSync(root, { recursive: true, force: true });
  });
