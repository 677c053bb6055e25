// oracle: node
// A copy whose destination is its source, or lies inside the source folder, is refused
// before anything is copied (a tree copied into itself would grow until names are too
// long); a sibling whose name merely begins with the source's name is copied.
'use strict';
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-cp-self-');
const at = (name) => root + '/' + name;
const shown = (value) => String(value).split(root).join('<tmp>');

function tree(dir) {
  const names = [];
  const walk = (rel) => {
    for (const name of fs.readdirSync(at(dir + rel)).sort()) {
      names.push(rel + name);
      if (fs.lstatSync(at(dir + rel + name)).isDirectory()) walk(rel + name + '/');
    }
  };
  walk('/');
  return names.join(' ');
}

function report(label, e) {
  if (!e) return console.log(label, 'ok');
  console.log(label, e.name, e.code, e.errno, e.syscall, shown(e.path), shown(e.message));
}

const cases = [
  ['into a subfolder', 'src', 'src/sub/x'],
  ['into itself directly', 'src', 'src/x'],
  ['onto itself', 'src', 'src'],
  ['onto itself, other spelling', 'src', 'src/./sub/../'],
  ['file onto itself', 'src/sub/f', 'src/sub/f'],
];

const forms = {
  sync: (src, dest) => fs.cpSync(src, dest, { recursive: true }),
  callback: (src, dest) => new Promise((resolve, reject) =>
    fs.cp(src, dest, { recursive: true }, (e) => (e ? reject(e) : resolve()))),
  promise: (src, dest) => fs.promises.cp(src, dest, { recursive: true }),
};

async function main() {
  fs.mkdirSync(at('src/sub'), { recursive: true });
  fs.writeFileSync(at('src/sub/f'), 'f');
  const before = tree('src');
  for (const [formName, form] of Object.entries(forms)) {
    for (const [label, src, dest] of cases) {
      try {
        await form(at(src), at(dest));
        report(formName + ' ' + label);
      } catch (e) {
        report(formName + ' ' + label, e);
      }
    }
  }
  console.log('source unchanged', tree('src') === before);
  await forms.promise(at('src'), at('src2'));
  console.log('sibling copied', tree('src2'));
}

main().finally(() => fs.rmSync(root, { recursive: true, force: true }));
