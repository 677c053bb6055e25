// oracle: node
// The Buffers that modules hand to scripts (file reads, hashes, random bytes) stay of the
// original Buffer class after a script replaces, deletes or overwrites globalThis.Buffer;
// require('buffer') and Buffer.isBuffer keep it as well.
'use strict';
const fs = require('fs');
const crypto = require('crypto');

const Original = Buffer;
const file = process.argv[1];

function made() {
  return {
    file: fs.readFileSync(file),
    digest: crypto.createHash('sha256').update('x').digest(),
    random: crypto.randomBytes(4),
  };
}

async function check(label) {
  const buffers = { ...made(), read: await fs.promises.readFile(file) };
  const rows = Object.entries(buffers).map(([name, b]) => {
    const proto = Object.getPrototypeOf(b) === Original.prototype;
    return `${name}=${proto && b instanceof Original && Original.isBuffer(b)}`;
  });
  const module = require('buffer').Buffer === Original;
  console.log(label, rows.join(' '), 'module', module, 'global', typeof globalThis.Buffer);
}

(async () => {
  await check('original');
  class Replacement extends Uint8Array {}
  globalThis.Buffer = Replacement;
  await check('replaced');
  console.log('not the replacement:', !(fs.readFileSync(file) instanceof Replacement));
  delete globalThis.Buffer;
  await check('deleted');
  globalThis.Buffer = 1;
  await check('number');
})();
