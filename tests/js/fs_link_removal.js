// oracle: node
// Removing a symbolic link removes the link alone, in every form of rm: the file or
// folder it points to, and everything in that folder, stay as they were.
'use strict';
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-link-removal-');
const at = (name) => root + '/' + name;

// A fresh fixture per case: a file, a folder with contents, and links to both.
function fixture(name) {
  const base = at(name);
  fs.mkdirSync(base + '/dir/inner', { recursive: true });
  fs.writeFileSync(base + '/file', 'file text');
  fs.writeFileSync(base + '/dir/inner/kept', 'kept text');
  fs.symlinkSync(base + '/file', base + '/file-link');
  fs.symlinkSync(base + '/dir', base + '/dir-link');
  fs.symlinkSync(base + '/gone', base + '/dangling');
  fs.mkdirSync(base + '/tree');
  fs.writeFileSync(base + '/tree/own', 'own');
  fs.symlinkSync(base + '/dir', base + '/tree/dir-link');
  return base;
}

function state(base) {
  const entries = [];
  for (const name of ['file', 'dir/inner/kept', 'file-link', 'dir-link', 'dangling', 'tree']) {
    let kind = 'missing';
    try {
      const st = fs.lstatSync(base + '/' + name);
      kind = st.isSymbolicLink() ? 'link' : st.isDirectory() ? 'dir' : 'file:' + fs.readFileSync(base + '/' + name, 'utf8');
    } catch (e) {
      kind = e.code === 'ENOENT' ? 'missing' : e.code;
    }
    entries.push(name + '=' + kind);
  }
  return entries.join(' ');
}

const cases = [
  ['file link', 'file-link', undefined],
  ['folder link', 'dir-link', undefined],
  ['folder link, recursive', 'dir-link', { recursive: true }],
  ['folder link, recursive and force', 'dir-link', { recursive: true, force: true }],
  ['dangling link', 'dangling', undefined],
  ['tree holding a folder link', 'tree', { recursive: true }],
];

const forms = {
  sync: (path, options) => fs.rmSync(path, options),
  callback: (path, options) => new Promise((resolve, reject) => {
    const done = (e) => (e ? reject(e) : resolve());
    if (options === undefined) fs.rm(path, done);
    else fs.rm(path, options, done);
  }),
  promise: (path, options) => fs.promises.rm(path, options),
};

async function main() {
  let n = 0;
  for (const [formName, form] of Object.entries(forms)) {
    for (const [label, name, options] of cases) {
      const base = fixture('case' + n++);
      try {
        await form(base + '/' + name, options);
        console.log(formName, label, 'ok');
      } catch (e) {
        console.log(formName, label, e.code);
      }
      console.log('  ', state(base));
    }
  }
}

main().finally(() => fs.rmSync(root, { recursive: true, force: true }));
