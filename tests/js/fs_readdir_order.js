// oracle: node
// readdir lists names in byte order in all three forms (and with file types), so a listing
// does not depend on the order in which the folder's entries were made.
const fs = require('fs'), os = require('os'), path = require('path');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rdorder-'));
for (const n of ['f56', 'f406', 'b', 'a10', 'a2', 'Z', 'f0', 'é', '_x', '10', '9', 'f105']) {
  fs.writeFileSync(path.join(dir, n), '');
}
fs.mkdirSync(path.join(dir, 'sub1'));
fs.readdir(dir, (e, callback) => fs.promises.readdir(dir).then((promised) => {
  console.log('readdirSync  ', fs.readdirSync(dir).join(','));
  console.log('readdir cb   ', callback.join(','));
  console.log('promises     ', promised.join(','));
  const dirents = fs.readdirSync(dir, { withFileTypes: true });
  console.log('Dirents      ', dirents.map((d) => d.name + (d.isDirectory() ? '/' : '')).join(','));
  fs.rmSync(dir, { recursive: true });
}));
