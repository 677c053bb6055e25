// oracle: node
// copyFile's mode is three flags: only COPYFILE_EXCL refuses an existing destination,
// COPYFILE_FICLONE copies (sharing blocks where the file system can), COPYFILE_FICLONE_FORCE
// copies only by sharing blocks. A mode outside 0-7 is ERR_OUT_OF_RANGE. In every form.
const fs = require('fs'), os = require('os'), path = require('path');
const { COPYFILE_EXCL, COPYFILE_FICLONE, COPYFILE_FICLONE_FORCE } = fs.constants;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'copymode-'));
const src = path.join(dir, 'src'), dest = path.join(dir, 'dest');
fs.writeFileSync(src, 'new');
// Whether this file system can share blocks decides what FICLONE_FORCE does; both
// outcomes are right, and the script prints the one it expects.
const fresh = path.join(dir, 'probe');
let cloning = true;
try { fs.copyFileSync(src, fresh, COPYFILE_FICLONE_FORCE); } catch { cloning = false; }
fs.rmSync(fresh, { force: true });

const outcome = (e) => e ? e.code : 'ok, dest = ' + fs.readFileSync(dest, 'utf8');
const forms = {
  sync: (mode) => { try { fs.copyFileSync(src, dest, mode); return outcome(); } catch (e) { return outcome(e); } },
  callback: (mode) => new Promise((resolve) => {
    try { fs.copyFile(src, dest, mode, (e) => resolve(outcome(e))); } catch (e) { resolve(outcome(e)); }
  }),
  // A bad mode is thrown by the call here, rejected in Node.js: the code is the same.
  promise: (mode) => {
    try {
      return fs.promises.copyFile(src, dest, mode).then(() => outcome(), outcome);
    } catch (e) {
      return outcome(e);
    }
  },
};
(async () => {
  for (const [name, mode] of [['0', 0], ['EXCL', COPYFILE_EXCL], ['FICLONE', COPYFILE_FICLONE],
    ['EXCL|FICLONE', COPYFILE_EXCL | COPYFILE_FICLONE], ['8', 8], ['-1', -1]]) {
    for (const [form, run] of Object.entries(forms)) {
      fs.writeFileSync(dest, 'old');
      console.log(name.padEnd(13), form.padEnd(9), await run(mode));
    }
  }
  // FICLONE_FORCE onto a new file: a clone, or ENOTSUP and no file left behind.
  fs.rmSync(dest);
  const forced = await forms.sync(COPYFILE_FICLONE_FORCE);
  console.log('FICLONE_FORCE', cloning ? forced === 'ok, dest = new' : forced + ', dest exists ' + fs.existsSync(dest));
  fs.rmSync(dir, { recursive: true });
})();
