// oracle: node
// Small Buffer arguments that must give Node's answer rather than another value: a boolean
// fill, a null end of toString, an offset that is not a number, equals() given text, and a
// DataView written to a file.
const fs = require('fs'), os = require('os'), path = require('path');
const rows = [
  ['alloc(2, true)', () => [...Buffer.alloc(2, true)]],
  ['alloc(2, false)', () => [...Buffer.alloc(2, false)]],
  ["toString('utf8', 0, null)", () => Buffer.from('abc').toString('utf8', 0, null)],
  ["toString('utf8', 1, undefined)", () => Buffer.from('abc').toString('utf8', 1, undefined)],
  ["toString('utf8', null, 2)", () => Buffer.from('abc').toString('utf8', null, 2)],
  ["readInt8('1')", () => Buffer.from([1, 2]).readInt8('1')],
  ['readUInt16LE(null)', () => Buffer.from([1, 2]).readUInt16LE(null)],
  ['readInt8(1)', () => Buffer.from([1, 2]).readInt8(1)],
  ['readInt8()', () => Buffer.from([1, 2]).readInt8()],
  ["writeUInt8(7, '0')", () => Buffer.alloc(2).writeUInt8(7, '0')],
  ['writeUInt8(7, 1)', () => Buffer.alloc(2).writeUInt8(7, 1)],
  ["equals('abc')", () => Buffer.from('abc').equals('abc')],
  ['equals(97)', () => Buffer.from('a').equals(97)],
  ['equals(Buffer)', () => Buffer.from('abc').equals(Buffer.from('abc'))],
  // The kind of a refused argument is in its code.
  ['from(5)', () => Buffer.from(5)],
  ['from(null)', () => Buffer.from(null)],
  ['concat([1])', () => Buffer.concat([1])],
  ["concat('ab')", () => Buffer.concat('ab')],
  ['write(1)', () => Buffer.alloc(2).write(1)],
  ['fill(1, -1)', () => Buffer.alloc(2).fill(1, -1)],
  ['fill(1, 0, 3)', () => Buffer.alloc(2).fill(1, 0, 3)],
  ['writeFileSync(DataView)', () => {
    const file = path.join(os.tmpdir(), 'dataview-' + process.pid);
    const bytes = new Uint8Array([0x68, 0x69, 0x21, 0x21]);
    fs.writeFileSync(file, new DataView(bytes.buffer, 1, 2));
    const back = fs.readFileSync(file, 'latin1');
    fs.unlinkSync(file);
    return back;
  }],
];
for (const [name, run] of rows) {
  let out;
  try { out = JSON.stringify(run()); } catch (e) { out = 'throws ' + e.name + ' ' + e.code; }
  console.log(name.padEnd(32), out);
}
