// oracle: node
// Child output asked for with an encoding: 'buffer' gives the bytes unchanged (here the
// start of a JPEG, ff d8 ff 00 41, which is not UTF-8), another Buffer encoding the text
// Buffer#toString gives, in exec, execFile and the synchronous forms, and in the output
// that a failure's error carries. Without an encoding the output is left out here: this
// system gives text where Node gives the synchronous forms' output as a Buffer.
const cp = require('child_process');
const script = "printf '\\377\\330\\377\\000A'; printf '\\377' >&2";
const fail = script + '; exit 3';
const desc = (v) => Buffer.isBuffer(v) ? 'Buffer ' + v.toString('hex') : typeof v + ' ' + JSON.stringify(v);
const thrown = (f) => {
  try { f(); return 'no error'; } catch (e) {
    return 'status ' + e.status + ', ' + desc(e.stdout) + ', ' + desc(e.stderr);
  }
};
for (const encoding of ['buffer', 'hex', 'latin1', 'base64', 'utf8']) {
  const options = { encoding, stdio: 'pipe' };
  console.log(encoding, 'execSync    ', desc(cp.execSync(script, options)));
  console.log(encoding, 'execFileSync', desc(cp.execFileSync('sh', ['-c', script], options)));
  const r = cp.spawnSync('sh', ['-c', script], options);
  console.log(encoding, 'spawnSync   ', desc(r.stdout), desc(r.stderr), r.output.slice(1).map(desc).join(' | '));
  console.log(encoding, 'execSync fails', thrown(() => cp.execSync(fail, options)));
}
const pending = [];
for (const encoding of ['buffer', 'hex', 'latin1']) {
  const options = { encoding };
  const row = (label, resolve) => (e, out, err) => resolve([encoding + ' ' + label, e && e.code, desc(out), desc(err)]);
  pending.push(new Promise((resolve) => cp.exec(script, options, row('exec        ', resolve))));
  pending.push(new Promise((resolve) => cp.execFile('sh', ['-c', script], options, row('execFile    ', resolve))));
  pending.push(new Promise((resolve) => cp.exec(fail, options, row('exec fails  ', resolve))));
}
Promise.all(pending).then((rows) => { for (const row of rows) console.log(...row); });
