// oracle: node
// Every fs function that takes a path takes a file: URL object for it and acts on the
// file it names; a URL of another scheme, with a host or with an encoded "/" is refused
// with the URL's own error, and existsSync answers false for it.
const fs = require('fs'), os = require('os'), path = require('path');
const { pathToFileURL } = require('url');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fsurl-'));
const p = (name) => path.join(dir, name);
const u = (name) => pathToFileURL(p(name));
const text = (name) => fs.readFileSync(p(name), 'utf8');
fs.writeFileSync(p('a'), 'A');

const sync = [
  ['existsSync', () => fs.existsSync(u('a'))],
  ['readFileSync', () => fs.readFileSync(u('a'), 'utf8')],
  ['writeFileSync', () => (fs.writeFileSync(u('w'), 'W'), text('w'))],
  ['appendFileSync', () => (fs.appendFileSync(u('w'), '+'), text('w'))],
  ['copyFileSync', () => (fs.copyFileSync(u('a'), u('c')), text('c'))],
  ['cpSync', () => (fs.cpSync(u('a'), u('cp')), text('cp'))],
  ['chmodSync', () => (fs.chmodSync(u('c'), 0o600), (fs.statSync(p('c')).mode & 0o777).toString(8))],
  ['linkSync', () => (fs.linkSync(u('a'), u('hard')), fs.statSync(p('a')).nlink)],
  ['symlinkSync+readlinkSync', () => (fs.symlinkSync(u('a'), u('soft')), fs.readlinkSync(u('soft')) === p('a'))],
  ['truncateSync', () => (fs.truncateSync(u('w'), 1), text('w'))],
  ['utimesSync', () => (fs.utimesSync(u('w'), 1000, 2000), fs.statSync(p('w')).mtimeMs)],
  ['renameSync', () => (fs.renameSync(u('w'), u('r')), fs.existsSync(p('r')))],
  ['mkdirSync', () => (fs.mkdirSync(u('d/e'), { recursive: true }), fs.statSync(p('d/e')).isDirectory())],
  ['mkdtempSync', () => path.dirname(fs.mkdtempSync(u('t-'))) === dir],
  ['readdirSync', () => fs.readdirSync(u('d'))],
  ['statSync', () => fs.statSync(u('a')).size],
  ['lstatSync', () => fs.lstatSync(u('soft')).isSymbolicLink()],
  ['realpathSync', () => fs.realpathSync(u('soft')) === fs.realpathSync(p('a'))],
  ['openSync', () => { const fd = fs.openSync(u('a'), 'r'); fs.closeSync(fd); return typeof fd; }],
  ['rmSync', () => (fs.rmSync(u('d'), { recursive: true }), fs.existsSync(p('d')))],
  ['unlinkSync', () => (fs.unlinkSync(u('r')), fs.existsSync(p('r')))],
  ['watch', () => { fs.watch(u('')).close(); return 'watching'; }],
  ['watchFile+unwatchFile', () => { fs.watchFile(u('a'), () => {}); fs.unwatchFile(u('a')); return 'polled'; }],
];
for (const [name, f] of sync) {
  let out;
  try { out = JSON.stringify(f()); } catch (e) { out = 'throws ' + e.code; }
  console.log(name.padEnd(26), out);
}

// Refused URLs: the code of the refusal, in each form.
const refused = [new URL('http://example.com/a'), new URL('file://host/a'), new URL(u('a').href + '%2Fx')];
for (const url of refused) {
  const codes = [];
  for (const f of [() => fs.readFileSync(url), () => fs.statSync(url), () => fs.unlinkSync(url),
    () => fs.readFile(url, () => {})]) {
    try { f(); codes.push('ok'); } catch (e) { codes.push(e.code); }
  }
  console.log(url.protocol, url.host || '-', 'exists', fs.existsSync(url), codes.join(' '));
}

// The callback and promise forms read the same arguments.
const cb = (f) => new Promise((resolve) => f((e, v) => resolve(e ? 'error ' + e.code : v)));
const later = [
  ['readFile', () => cb((done) => fs.readFile(u('a'), 'utf8', done))],
  ['writeFile', () => cb((done) => fs.writeFile(u('cw'), 'CW', done)).then(() => text('cw'))],
  ['stat', () => cb((done) => fs.stat(u('a'), done)).then((s) => s.size)],
  ['access', () => cb((done) => fs.access(u('a'), done)).then((v) => v === undefined)],
  ['readdir', () => cb((done) => fs.readdir(u(''), done)).then((names) => names.includes('a'))],
  ['open+close', () => cb((done) => fs.open(u('a'), 'r', done)).then((fd) => cb((done) => fs.close(fd, done)))],
  ['promises.readFile', () => fs.promises.readFile(u('a'), 'utf8')],
  ['promises.appendFile', () => fs.promises.appendFile(u('cw'), '+').then(() => text('cw'))],
  ['promises.copyFile', () => fs.promises.copyFile(u('a'), u('pc')).then(() => text('pc'))],
  ['promises.rename', () => fs.promises.rename(u('pc'), u('pr')).then(() => text('pr'))],
  ['promises.realpath', () => fs.promises.realpath(u('a')).then((r) => r === fs.realpathSync(p('a')))],
  ['promises.rm', () => fs.promises.rm(u('pr')).then(() => fs.existsSync(p('pr')))],
  ['promises.open', () => fs.promises.open(u('a')).then((h) => h.close().then(() => 'handle'))],
  // Refused from the call here, by the promise in Node.js: the code is the same.
  ['promises.readFile http', () => {
    try {
      return fs.promises.readFile(refused[0]).catch((e) => 'refused ' + e.code);
    } catch (e) {
      return 'refused ' + e.code;
    }
  }],
  ['createReadStream', () => new Promise((resolve) => {
    let got = ''; fs.createReadStream(u('a')).on('data', (d) => { got += d; }).on('end', () => resolve(got));
  })],
];
(async () => {
  for (const [name, f] of later) {
    let out;
    try { out = JSON.stringify(await f()); } catch (e) { out = 'throws ' + e.code; }
    console.log(name.padEnd(26), out);
  }
  fs.rmSync(dir, { recursive: true, force: true });
})();
