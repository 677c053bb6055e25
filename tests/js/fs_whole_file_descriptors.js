// oracle: node
// The whole-file functions given an open descriptor or a FileHandle in place of a path
// act on that open file: writeFile at its position, appendFile at the end of a file
// opened for appending, readFile from its position to the end, truncate to a length.
// No file named after the number or the handle appears, and a closed number is EBADF.
'use strict';
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-whole-fd-');
const at = (name) => root + '/' + name;
const text = (name) => fs.readFileSync(at(name), 'utf8');
const listing = () => fs.readdirSync(root).sort().join(',');

function code(fn) {
  try {
    fn();
    return 'ok';
  } catch (e) {
    return e.code;
  }
}

function sync() {
  fs.writeFileSync(at('s'), '0123456789');
  const fd = fs.openSync(at('s'), 'r+');
  fs.readSync(fd, Buffer.alloc(3), 0, 3, null);
  fs.writeFileSync(fd, 'ab');
  console.log('sync write at position', text('s'));
  console.log('sync read the rest', JSON.stringify(fs.readFileSync(fd, 'utf8')));
  console.log('sync read at end', fs.readFileSync(fd).length);
  fs.truncateSync(fd, 4);
  console.log('sync truncate', text('s'));
  fs.closeSync(fd);
  const appender = fs.openSync(at('s'), 'a');
  fs.appendFileSync(appender, Buffer.from('+z'));
  fs.writeFileSync(appender, '!', 'utf8');
  fs.closeSync(appender);
  console.log('sync append', text('s'));
  for (const [label, fn] of [
    ['writeFileSync', () => fs.writeFileSync(fd, 'x')],
    ['appendFileSync', () => fs.appendFileSync(fd, 'x')],
    ['readFileSync', () => fs.readFileSync(fd)],
    ['truncateSync', () => fs.truncateSync(fd, 1)],
  ]) {
    console.log('closed', label, code(fn));
  }
  console.log('sync files', listing());
}

function callbacks() {
  fs.writeFileSync(at('c'), 'abcdef');
  const fd = fs.openSync(at('c'), 'r+');
  return new Promise((resolve, reject) => {
    fs.writeFile(fd, 'XY', (e) => {
      if (e) return reject(e);
      console.log('callback write', text('c'));
      fs.readFile(fd, 'utf8', (e2, rest) => {
        if (e2) return reject(e2);
        console.log('callback read the rest', rest);
        fs.truncate(fd, 3, (e3) => {
          if (e3) return reject(e3);
          console.log('callback truncate', text('c'));
          fs.closeSync(fd);
          const appender = fs.openSync(at('c'), 'a');
          fs.appendFile(appender, '-end', (e4) => {
            fs.closeSync(appender);
            if (e4) return reject(e4);
            console.log('callback append', text('c'));
            console.log('callback files', listing());
            resolve();
          });
        });
      });
    });
  });
}

async function promises() {
  fs.writeFileSync(at('p'), '0123456789');
  const handle = await fs.promises.open(at('p'), 'r+');
  await handle.read(Buffer.alloc(4), 0, 4, null);
  await fs.promises.writeFile(handle, 'ab');
  console.log('promise write at position', text('p'));
  console.log('promise read the rest', await fs.promises.readFile(handle, { encoding: 'utf8' }));
  await fs.promises.appendFile(handle, 'Z');
  console.log('promise append', text('p'));
  await handle.close();
  try {
    await fs.promises.writeFile(handle, 'x');
    console.log('closed handle write ok');
  } catch (e) {
    console.log('closed handle write', e.code);
  }
  console.log('promise files', listing());
}

sync();
callbacks()
  .then(promises)
  .catch((e) => console.log('failed', e.message))
  .finally(() => fs.rmSync(root, { recursive: true, force: true }));
