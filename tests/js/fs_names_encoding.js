// oracle: node
// The names that readdir, realpath, readlink and mkdtemp answer come in the encoding the
// call names: Buffers of the names' bytes for 'buffer' (so a name that is not UTF-8 leads
// back to its file), Buffer#toString's text for another encoding, in every form.
const fs = require('fs'), os = require('os'), path = require('path');
const cp = require('child_process');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fsnames-'));
fs.writeFileSync(path.join(dir, 'é'), 'e');
fs.symlinkSync('é', path.join(dir, 'link'));
// A name whose bytes are not UTF-8 (61 ff), made by the shell since a string cannot name it.
cp.execFileSync('sh', ['-c', 'printf raw > "$1/$(printf "a\\377")"', 'sh', dir]);

const show = (v) => Array.isArray(v) ? '[' + v.map(show).join(', ') + ']'
  : Buffer.isBuffer(v) ? 'Buffer ' + v.toString('hex')
  : v && v.name !== undefined ? 'Dirent ' + show(v.name) : JSON.stringify(v);
const rel = (v) => Buffer.isBuffer(v) ? Buffer.from(path.basename(v.toString('latin1')), 'latin1') : path.basename(v);
const link = path.join(dir, 'link');
const rows = [
  ["readdirSync 'buffer'", () => fs.readdirSync(dir, 'buffer')],
  ["readdirSync {encoding:'hex'}", () => fs.readdirSync(dir, { encoding: 'hex' })],
  ["readdirSync withFileTypes buffer", () => fs.readdirSync(dir, { encoding: 'buffer', withFileTypes: true })],
  ["readlinkSync 'buffer'", () => fs.readlinkSync(link, 'buffer')],
  ["readlinkSync {encoding:'base64'}", () => fs.readlinkSync(link, { encoding: 'base64' })],
  ["realpathSync 'buffer'", () => rel(fs.realpathSync(link, 'buffer'))],
  ["realpathSync {encoding:'latin1'}", () => rel(fs.realpathSync(link, { encoding: 'latin1' }))],
  ["mkdtempSync 'utf8'", () => typeof fs.mkdtempSync(path.join(dir, 'm-'), 'utf8')],
  ["mkdtempSync 'buffer'", () => Buffer.isBuffer(fs.mkdtempSync(path.join(dir, 'n-'), { encoding: 'buffer' }))],
  ['raw name read through its Buffer', () => {
    const raw = fs.readdirSync(dir, 'buffer').find((b) => b[1] === 0xff);
    return fs.readFileSync(Buffer.concat([Buffer.from(dir + '/'), raw]), 'utf8');
  }],
];
for (const [name, f] of rows) {
  let out;
  try { out = show(f()); } catch (e) { out = 'throws ' + (e.code || e.name); }
  console.log(name.padEnd(34), out);
}
// The folders mkdtemp made are left out of the listings below.
const unmade = (list) => list.filter((b) => !b.includes('-'));
const cb = (f) => new Promise((resolve) => f((e, v) => resolve(e ? 'error ' + e.code : v)));
(async () => {
  for (const [name, f] of [
    ["readdir 'buffer'", () => cb((done) => fs.readdir(dir, 'buffer', done)).then(unmade)],
    ["readlink {encoding:'buffer'}", () => cb((done) => fs.readlink(link, { encoding: 'buffer' }, done))],
    ["realpath {encoding:'buffer'}", () => cb((done) => fs.realpath(link, { encoding: 'buffer' }, done)).then(rel)],
    ["mkdtemp 'buffer'", () => cb((done) => fs.mkdtemp(path.join(dir, 'o-'), 'buffer', done)).then(Buffer.isBuffer)],
    ["promises.readdir 'buffer'", () => fs.promises.readdir(dir, 'buffer').then(unmade)],
    ["promises.readlink 'buffer'", () => fs.promises.readlink(link, 'buffer')],
    ["promises.realpath 'buffer'", () => fs.promises.realpath(link, 'buffer').then(rel)],
    ["promises.mkdtemp 'buffer'", () => fs.promises.mkdtemp(path.join(dir, 'p-'), 'buffer').then(Buffer.isBuffer)],
  ]) {
    console.log(name.padEnd(34), show(await f()));
  }
  fs.rmSync(dir, { recursive: true, force: true });
})();
