// oracle: node
// The header validators of the http module: which names and values pass, and the error
// class and code of each refusal, as Node gives them.
'use strict';
const http = require('http');

function outcome(call) {
  try {
    call();
    return 'ok';
  } catch (e) {
    return `${e.constructor.name} ${e.code}`;
  }
}

const names = [
  ['x-plain'], ['Content-Type'], ["!#$%&'*+-.^_`|~09azAZ"], [''], ['a b'], ['a:b'], ['a\tb'], ['(x)'], ['é'],
  ['nul\0x'], [123], [null], [{}], ['x', 'Label'], ['bad name', 'Label'], ['bad name', 5],
];
for (const args of names) {
  console.log('name', JSON.stringify(args), outcome(() => http.validateHeaderName(...args)));
}

const values = [
  ['a', 'text'], ['a', 'tab\there'], ['a', 'caf\u00e9'], ['a', ''], ['a', 7], ['a', null], ['a', ['x', 'y']],
  ['a', undefined], ['a', 'line\nfeed'], ['a', 'cr\rx'], ['a', 'nul\0x'], ['a', 'del\x7f'], ['a', '\x1f'],
];
for (const [name, value] of values) {
  console.log('value', JSON.stringify(String(value)), outcome(() => http.validateHeaderValue(name, value)));
}

for (const max of [1, 1000, 0, -1]) {
  console.log('parsers', String(max), outcome(() => http.setMaxIdleHTTPParsers(max)));
}
