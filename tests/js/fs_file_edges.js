// oracle: node
// Where a file operation must keep what it was given: rm refuses a folder without
// `recursive` (an empty one too) in every form and keeps it; a read without a position on
// an 'a+' descriptor continues where the last append left the offset, at the end; UTF-16LE
// text with an unpaired surrogate reads and writes back byte for byte.
'use strict';
const fs = require('fs');
const fsp = fs.promises;
const os = require('os');
const path = require('path');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fs-file-edges-'));
const at = (name) => path.join(root, name);
const shown = (text) => String(text).split(root).join('<root>');
const outcome = (p) => p.then(() => 'ok', (err) => shown(
  `${err.name} ${err.code} errno ${err.errno} syscall ${err.syscall} path ${err.path}: ${err.message}`));
const viaCallback = (fn, ...args) => new Promise((resolve, reject) => fn(...args, (err, v) => (err ? reject(err) : resolve(v))));

async function rmFolders() {
  const forms = {
    sync: (p, o) => Promise.resolve().then(() => fs.rmSync(p, o)),
    callback: (p, o) => (o === undefined ? viaCallback(fs.rm, p) : viaCallback(fs.rm, p, o)),
    promise: (p, o) => fsp.rm(p, o),
  };
  for (const [form, rm] of Object.entries(forms)) {
    for (const [options, label] of [[undefined, 'no options'], [{ force: true }, 'force'], [{ recursive: false }, 'recursive false']]) {
      fs.mkdirSync(at('empty'));
      const result = await outcome(rm(at('empty'), options));
      console.log(`rm ${form} empty folder, ${label}: ${result}; kept ${fs.existsSync(at('empty'))}`);
      fs.rmSync(at('empty'), { recursive: true });
    }
    fs.mkdirSync(at('empty'));
    const result = await outcome(rm(at('empty'), { recursive: true }));
    console.log(`rm ${form} empty folder, recursive: ${result}; kept ${fs.existsSync(at('empty'))}`);
  }
}

async function appendThenRead() {
  fs.writeFileSync(at('a'), 'head-');
  const fd = fs.openSync(at('a'), 'a+');
  const first = Buffer.alloc(16);
  const before = fs.readSync(fd, first, 0, 16, null);
  fs.writeSync(fd, 'tail');
  const after = fs.readSync(fd, Buffer.alloc(16), 0, 16, null);
  const positioned = fs.readSync(fd, first, 0, 16, 0);
  const { bytesRead: callbackRead } = await new Promise((resolve, reject) => {
    fs.write(fd, '+cb', (err) => {
      if (err) return reject(err);
      fs.read(fd, Buffer.alloc(16), 0, 16, null, (e, bytesRead) => (e ? reject(e) : resolve({ bytesRead })));
    });
  });
  fs.closeSync(fd);
  console.log(`a+ sync: read ${before} before the write, ${after} after it, ${positioned} at 0` +
    ` (${JSON.stringify(first.toString('latin1', 0, positioned))}); callback read after write ${callbackRead}`);
  const fh = await fsp.open(at('a'), 'a+');
  await fh.write('more');
  const { bytesRead } = await fh.read(Buffer.alloc(16), 0, 16, null);
  await fh.close();
  console.log(`a+ FileHandle: read after write ${bytesRead}; file ${JSON.stringify(fs.readFileSync(at('a'), 'latin1'))}`);
}

async function utf16Surrogates() {
  const cases = [
    ['lone high', [0x41, 0x00, 0x00, 0xd8, 0x42, 0x00]],
    ['lone low at the end', [0x41, 0x00, 0x00, 0xdc]],
    ['reversed pair', [0x00, 0xdc, 0x00, 0xd8]],
    ['whole pair, odd byte', [0x3d, 0xd8, 0x00, 0xde, 0x7a]],
  ];
  for (const [label, bytes] of cases) {
    fs.writeFileSync(at('u'), Buffer.from(bytes));
    const texts = [
      fs.readFileSync(at('u'), 'utf16le'),
      await viaCallback(fs.readFile, at('u'), 'ucs2'),
      await fsp.readFile(at('u'), { encoding: 'utf-16le' }),
    ];
    const fh = await fsp.open(at('u'), 'r');
    texts.push(await fh.readFile('utf16le'));
    await fh.close();
    const units = texts.map((t) => [...t].map((c) => c.codePointAt(0).toString(16)).join(','));
    fs.writeFileSync(at('u'), texts[0], 'utf16le');
    const sync = fs.readFileSync(at('u')).toString('hex');
    await fsp.writeFile(at('u'), texts[0], 'utf16le');
    const promised = fs.readFileSync(at('u')).toString('hex');
    console.log(`${label}: ${[...new Set(units)].join(' | ')}; written back ${sync} ${promised}`);
  }
}

(async () => {
  await rmFolders();
  await appendThenRead();
  await utf16Surrogates();
  fs.rmSync(root, { recursive: true, force: true });
})();
