// URL and URLSearchParams as this system keeps them (components as written, no WHATWG
// normalisation), the url module's shape and helpers, inspection and createRequire.
'use strict';
const assert = require('assert');
const util = require('util');
const url = require('url');

const throwsType = (f, message) => assert.throws(f, (e) => e instanceof TypeError && e.message === message);

// The module and the globals.
assert.deepStrictEqual(Object.keys(url),
  ['URL', 'URLSearchParams', 'domainToASCII', 'domainToUnicode', 'pathToFileURL', 'fileURLToPath', 'urlToHttpOptions']);
assert.strictEqual(url.URL, URL);
assert.strictEqual(url.URLSearchParams, URLSearchParams);
assert.strictEqual(URL.length, 2);
assert.strictEqual(URLSearchParams.length, 1);
throwsType(() => URL('http://h/'), 'must be called with new');
throwsType(() => URLSearchParams(), 'must be called with new');
throwsType(() => new URL(), 'URL constructor requires an input');
throwsType(() => URL.canParse(), 'URL.canParse requires an input');
throwsType(() => new URL('/x'), 'Invalid URL');
throwsType(() => Object.getOwnPropertyDescriptor(URL.prototype, 'href').get.call({}), 'URL object expected');
throwsType(() => URLSearchParams.prototype.get.call(new URL('http://h/'), 'a'), 'URLSearchParams object expected');
const hrefDescriptor = Object.getOwnPropertyDescriptor(URL.prototype, 'href');
assert.deepStrictEqual([hrefDescriptor.enumerable, hrefDescriptor.configurable], [false, true]);

// Bases.
const rows = [
  [['/x', ''], 'Invalid URL'],
  [['http://h/x', ''], 'http://h/x'],
  [['http://h/x', null], 'http://h/x'],
  [['x', { href: 'http://h/a/' }], 'http://h/a/x'],
  [['x', new URL('http://h/a/b')], 'http://h/a/x'],
  [['HTTP://HostA:80/a/../b?x#y'], 'HTTP://HostA:80/a/../b?x#y'],
  [['mailto:someone'], 'mailto:///someone'],
  [['http://h/', 'not a base'], 'http://h/'],
  [[new URL('http://h/from-url')], 'http://h/from-url'],
];
for (const [args, expected] of rows) {
  let got;
  try {
    got = new URL(...args).href;
  } catch (e) {
    got = e.message;
  }
  assert.strictEqual(got, expected, JSON.stringify(args));
}
assert.deepStrictEqual(
  [URL.canParse('http://h/x', ''), URL.canParse('/x', null), URL.canParse('/x', 'http://h/'), URL.canParse('x'),
    URL.canParse('a:b'), URL.canParse('x', 'nope')],
  [false, false, true, false, true, false]);
assert.throws(() => URL.canParse({ toString() { throw new Error('boom'); } }), /boom/);

// Setters store what they are given; only href parses.
const u = new URL('http://user:pw@h:1/p?q#f');
const setters = [
  ['host', 'h:8080', ['h', '8080']],
  ['host', '[::1]:8080', ['[::1]', '8080']],
  ['host', '[::1]', ['[::1]', '']],
  ['host', ':80', [':80', '']],
  ['host', '', ['', '']],
  ['hostname', 'name', ['name', '']],
  ['port', 'abc', ['name', 'abc']],
];
for (const [name, value, [hostname, port]] of setters) {
  u[name] = value;
  assert.deepStrictEqual([u.hostname, u.port], [hostname, port], `${name} = ${value}`);
}
u.protocol = 'ftp';
u.pathname = '';
u.search = 'a=1';
u.hash = 'top';
u.username = 'me';
u.password = '';
assert.strictEqual(u.href, 'ftp://me@name:abc/?a=1#top');
assert.strictEqual(u.toString(), u.href);
assert.strictEqual(JSON.stringify({ u }), '{"u":"ftp://me@name:abc/?a=1#top"}');
u.search = '';
u.hash = '';
assert.strictEqual(u.href, 'ftp://me@name:abc/');
for (const bad of ['nonsense', '/relative']) {
  throwsType(() => { u.href = bad; }, 'Invalid URL');
  assert.strictEqual(u.href, 'ftp://me@name:abc/');
}
u.href = 'http://other/x';
assert.strictEqual(u.origin, 'http://other');
const nul = new URL('http://h/a\0b');
assert.deepStrictEqual([nul.href, nul.toString(), nul.toJSON()], Array(3).fill('http://h/a\0b'));

// searchParams writes back into its URL and is a new object on every read.
const owner = new URL('http://h/p?a=1');
assert.notStrictEqual(owner.searchParams, owner.searchParams);
const params = owner.searchParams;
params.append('b', 'x y');
assert.strictEqual(owner.href, 'http://h/p?a=1&b=x+y');
owner.search = '?z=9';
assert.strictEqual(params.toString(), 'a=1&b=x+y');  // an earlier read keeps its own pairs
params.delete('a');
params.delete('b');
assert.deepStrictEqual([owner.search, owner.href], ['', 'http://h/p']);

// URLSearchParams.
const sp = new URLSearchParams('a=1&a=2');
assert.deepStrictEqual(sp.getAll('a'), ['1', '2']);
assert.strictEqual(sp.get('z'), null);
sp.set('a', '3');
assert.strictEqual(sp.toString(), 'a=3');
const inits = [
  [[['a']], 'a=undefined'],
  [{ a: 1, b: true }, 'a=1&b=true'],
  [42, ''],
  [null, ''],
  ['?x=%41+b&y', 'x=A+b&y='],
  [new URLSearchParams('k=v'), 'k=v'],
  [[['a', 'b', 'c'], ['d', 'e']], 'a=b&d=e'],
];
for (const [init, text] of inits) assert.strictEqual(new URLSearchParams(init).toString(), text, String(init));
const empty = new URLSearchParams();
empty.append();
assert.strictEqual(empty.toString(), '=');
assert.throws(() => new URLSearchParams([null]), TypeError);
assert.strictEqual(new URLSearchParams([1]).toString(), "undefined=undefined");
assert.throws(() => new URLSearchParams({ get a() { throw new Error('getter'); } }), /getter/);
assert.strictEqual(typeof URLSearchParams.prototype.has, 'undefined');

// Inspection.
const shown = new URL('http://h/p?a=1#x');
const urlText = 'URL { href: http://h/p?a=1#x, origin: http://h, pathname: /p, search: ?a=1, hash: #x }';
assert.strictEqual(util.inspect(shown), urlText);
assert.strictEqual(util.inspect(shown.searchParams), 'URLSearchParams { a=1 }');
// console.log prints what util.format makes of its arguments.
assert.strictEqual(util.format(shown, new URLSearchParams({ q: 'a b' })), `${urlText} URLSearchParams { q=a+b }`);

// The url module's own helpers.
const options = url.urlToHttpOptions('http://u:p%20w@h:8080/p?q#f');
assert.deepStrictEqual(options, {
  protocol: 'http:', hostname: 'h', hash: '#f', search: '?q', pathname: '/p', path: '/p?q',
  href: 'http://u:p%20w@h:8080/p?q#f', port: 8080, auth: 'u:p w',
});
assert.deepStrictEqual([url.urlToHttpOptions('http://[::1]:8080/x').hostname, url.urlToHttpOptions('http://[::1]:8080/x').port],
  ['::1', 8080]);
assert.deepStrictEqual(Object.keys(url.urlToHttpOptions(new URL('http://h/'))),
  ['protocol', 'hostname', 'hash', 'search', 'pathname', 'path', 'href']);
assert.throws(() => url.urlToHttpOptions('http://%zz@h/'), URIError);
throwsType(() => url.urlToHttpOptions('nope'), 'Invalid URL');

// Punycode labels; expected texts from python3's punycode codec.
const labels = [
  ['bücher', 'bcher-kva'], ['münchen', 'mnchen-3ya'], ['日本語', 'wgv71a119e'], ['ünïcödé', 'ncd-dma1a7bzb'],
  ['😀', 'e28h'], ['ليهمابتكلموشعربي؟', 'egbpdaj6bu4bxfgehfvwxn'], ['他们为什么不说中文', 'ihqwcrb4cv8a8dqg056pqjye'],
  ['abc-ü', 'abc--3ra'], ['ü-', '--dha'], ['-ü-', '---xka'],
];
for (const [unicode, ascii] of labels) {
  assert.strictEqual(url.domainToASCII(unicode), 'xn--' + ascii);
  assert.strictEqual(url.domainToUnicode('xn--' + ascii), unicode);
}
assert.deepStrictEqual(['xn--a!', 'xn--abc9', 'xn--99999999999'].map(url.domainToUnicode), ['', '', '']);

// File URLs: the texts and codes that are this system's own.
const fileErrors = [
  [() => url.fileURLToPath('http://h/'), 'ERR_INVALID_FILE_URL_PATH', 'The URL must be of scheme file'],
  [() => url.fileURLToPath({ href: 5 }), 'ERR_INVALID_FILE_URL_PATH', 'The URL must be of scheme file'],
  [() => url.fileURLToPath('file:///a%2fb'), 'ERR_INVALID_FILE_URL_PATH',
    'File URL path must not include encoded path separators'],
  [() => url.fileURLToPath('file:///a%2'), 'ERR_INVALID_FILE_URL_PATH', 'URI malformed: incomplete percent escape'],
  [() => url.pathToFileURL('/a\0b'), 'ERR_INVALID_ARG_VALUE', 'Path must not contain NUL bytes'],
];
for (const [f, code, message] of fileErrors) {
  assert.throws(f, (e) => e instanceof TypeError && e.code === code && e.message === message, message);
}
assert.strictEqual(url.fileURLToPath({ href: 'file:///from/href' }), '/from/href');
assert.strictEqual(url.pathToFileURL('').href, 'file:///');
assert.strictEqual(url.pathToFileURL('/a~b').href, 'file:///a~b');

// module.createRequire with a file URL.
const { createRequire } = require('module');
const __filename = require('path').resolve(process.argv[1]);
const fromUrl = createRequire(url.pathToFileURL(__filename));
assert.strictEqual(fromUrl('assert'), assert);
assert.strictEqual(fromUrl('./url_fixtures/answer module.js').answer, 42);
// The folder's space arrives as %20 in the URL text and is decoded back.
const folderUrl = url.pathToFileURL(__filename.replace(/[^/]*$/, 'url_fixtures/answer module.js')).href;
assert.ok(folderUrl.endsWith('/url_fixtures/answer%20module.js'));
assert.strictEqual(createRequire(folderUrl)('./answer module.js').answer, 42);
assert.throws(() => createRequire('file://elsewhere/x.js'),
  { message: 'createRequire() invalid file URL: File URL host must be "localhost" or empty on linux' });
assert.throws(() => createRequire('file:///a%2Fb'),
  { message: 'createRequire() invalid file URL: File URL path must not include encoded path separators' });
assert.throws(() => createRequire('file:///etc/passwd%00/x.js'), /Path must not contain NUL bytes/);

// Building the module again shares the classes.
assert.strictEqual(require('url').URL, URL);
console.log('url classes ok');
