// oracle: node
// File URLs in POSIX form and Punycode domains, row by row as Node.js gives them.
'use strict';
const url = require('url');

const show = (f) => {
  try {
    console.log(JSON.stringify(f()));
  } catch (e) {
    console.log(e.name, e.code, e.message);
  }
};

for (const d of ['Bücher', 'MiXeD', 'a。b', 'a．b｡c', 'münchen.de', '日本語.jp', 'Ünïcödé.Example', '😀.com',
  'example.com', '']) {
  show(() => [d, url.domainToASCII(d)]);
}
for (const d of ['xn--bcher-kva', 'XN--BCHER-KVA', 'xn--a!', 'xn--mnchen-3ya.de', 'xn--wgv71a119e.jp', 'plain.com',
  'xn--ls8h.com']) {
  show(() => [d, url.domainToUnicode(d)]);
}

for (const u of ['file:///home/a%20b.txt', 'file://localhost/x/y', 'file:/x', 'file:///a?x#y', 'file:///a%5Cb%5c',
  'file:///a%00b', 'file:///C:/x', 'file:///%E2%82%AC', 'file://server/share', 'file://h.example/x']) {
  show(() => url.fileURLToPath(u));
}
show(() => url.fileURLToPath(new URL('file:///x/y')));

const cwd = process.cwd();
for (const p of ['/a b/é', '/a/../b/./c//d', '/x/', '/a\\b#?%', 'rel/x', '.', '/a-b_c.d:e', '/a\tb\nc', '/..']) {
  const href = url.pathToFileURL(p).href;
  show(() => [p, href.split(cwd).join('<cwd>')]);
}
show(() => url.pathToFileURL('/p') instanceof URL);
show(() => url.fileURLToPath(url.pathToFileURL('/t m p/a\\b%41/€')));
