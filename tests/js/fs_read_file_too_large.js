// oracle: node
// A whole-file read of a file over 2 GiB is refused from its size before anything is
// read, in every form, with Node's RangeError. The files are sparse: nothing is written.
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'read-too-large-'));
const big = path.join(dir, 'big');
const bigger = path.join(dir, 'bigger');
fs.writeFileSync(big, '');
fs.truncateSync(big, 2 ** 31);
fs.writeFileSync(bigger, '');
fs.truncateSync(bigger, 2 ** 33 + 5);

const show = (form, e) => console.log(form, e instanceof RangeError, e.code, e.message, e.path === undefined);

(async () => {
  const forms = [
    ['readFileSync', (file) => fs.readFileSync(file)],
    ['readFileSync descriptor', (file) => {
      const fd = fs.openSync(file, 'r');
      try { return fs.readFileSync(fd); } finally { fs.closeSync(fd); }
    }],
    ['readFile', (file) => new Promise((resolve, reject) => fs.readFile(file, (e, d) => (e ? reject(e) : resolve(d))))],
    ['readFile latin1', (file) => new Promise((resolve, reject) =>
      fs.readFile(file, 'latin1', (e, d) => (e ? reject(e) : resolve(d))))],
    ['promises.readFile', (file) => fs.promises.readFile(file)],
    ['FileHandle.readFile', async (file) => {
      const handle = await fs.promises.open(file, 'r');
      try { return await handle.readFile(); } finally { await handle.close(); }
    }],
  ];
  for (const file of [big, bigger]) {
    for (const [form, read] of forms) {
      try {
        const data = await read(file);
        console.log(form, 'read', data.length);
      } catch (e) {
        show(form, e);
      }
    }
  }
  // A file within the bound still reads.
  fs.writeFileSync(big, 'small');
  console.log('small', fs.readFileSync(big, 'utf8'), String(await fs.promises.readFile(big)));
  fs.rmSync(dir, { recursive: true, force: true });
})();
