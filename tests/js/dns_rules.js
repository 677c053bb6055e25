// runner-resolver: private
// The dns module's own rules where they part from Node.js: argument texts, the callback
// checks of resolve and reverse, record types, resolves and reverse lookups through the
// system resolver, and the default result order kept per context.
'use strict';
const assert = require('assert');
const dns = require('dns');
const { Worker } = require('worker_threads');

assert.deepStrictEqual(Object.keys(dns), [
  'lookup', 'resolve', 'resolve4', 'resolve6', 'reverse', 'promises', 'setDefaultResultOrder',
  'getDefaultResultOrder', 'ADDRCONFIG', 'V4MAPPED', 'NODATA', 'FORMERR', 'SERVFAIL', 'NOTFOUND', 'NOTIMP', 'REFUSED',
]);
assert.deepStrictEqual(Object.keys(dns.promises), [
  'lookup', 'resolve', 'resolve4', 'resolve6', 'reverse', 'setDefaultResultOrder', 'getDefaultResultOrder',
]);

const noop = () => {};
const orders = "'ipv4first', 'ipv6first', 'verbatim'";
const typeErrors = [
  [() => dns.lookup('h', null, noop), 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object'],
  [() => dns.lookup('h', 'IPv4', noop), 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object'],
  [() => dns.lookup('h', { family: '4' }, noop), 'ERR_INVALID_ARG_VALUE',
    "The argument 'family' must be one of: 0, 4, 6. Received 4"],
  [() => dns.lookup('h', { family: null }, noop), 'ERR_INVALID_ARG_VALUE',
    "The argument 'family' must be one of: 0, 4, 6. Received null"],
  [() => dns.lookup('h', { order: 'first' }, noop), 'ERR_INVALID_ARG_VALUE',
    `The argument 'order' must be one of: ${orders}. Received first`],
  [() => dns.lookup('h', { hints: '8' }, noop), 'ERR_INVALID_ARG_TYPE', 'The "hints" argument must be of type number'],
  [() => dns.lookup('h', { hints: 1 }, noop), 'ERR_INVALID_ARG_VALUE', "The argument 'hints' is invalid. Received 1"],
  [() => dns.lookup('h', { hints: 8.5 }, noop), 'ERR_INVALID_ARG_VALUE', "The argument 'hints' is invalid. Received 8.5"],
  [() => dns.lookup('h', { hints: -8 }, noop), 'ERR_INVALID_ARG_VALUE', "The argument 'hints' is invalid. Received -8"],
  [() => dns.lookup('h', { hints: 2 ** 40 }, noop), 'ERR_INVALID_ARG_VALUE',
    "The argument 'hints' is invalid. Received 1099511627776"],
  // The callback is checked before the options.
  [() => dns.lookup('h', null), 'ERR_INVALID_ARG_TYPE', 'The "callback" argument must be of type function'],
  [() => dns.setDefaultResultOrder('first'), 'ERR_INVALID_ARG_VALUE',
    `The argument 'order' must be one of: ${orders}. Received first`],
  [() => dns.resolve4('h'), undefined, 'callback must be a function'],
  [() => dns.resolve6('h', {}), undefined, 'callback must be a function'],
  [() => dns.resolve('h', 'MX'), undefined, 'callback must be a function'],
  [() => dns.reverse('127.0.0.1'), undefined, 'callback must be a function'],
];
for (const [fn, code, message] of typeErrors) {
  assert.throws(fn, (err) => err instanceof TypeError && err.code === code && err.message === message, message);
}
assert.strictEqual(dns.getDefaultResultOrder(), 'verbatim');
assert.strictEqual(dns.lookup('localhost', { hints: 32 | 16 | 8 }, noop), undefined);

const call = (fn, ...args) => new Promise((resolve) => fn(...args, (err, ...rest) => resolve(err || rest)));

(async () => {
  // Record types other than A and AAAA fail in a microtask, after the ones queued before.
  const seen = [];
  Promise.resolve().then(() => seen.push('earlier microtask'));
  setTimeout(() => seen.push('timer'), 0);
  dns.resolve('localhost', 'mx', (err) => seen.push([err.message, err.code, err.syscall, Object.keys(err)]));
  seen.push('sync');
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepStrictEqual(seen, [
    'sync', 'earlier microtask', ['queryMX is not implemented', 'ENOTIMP', 'queryMX', ['code', 'syscall']], 'timer',
  ]);

  assert.deepStrictEqual(await call(dns.resolve4, 'localhost'), [['127.0.0.1']]);
  assert.deepStrictEqual(await call(dns.resolve, 'localhost'), [['127.0.0.1']]);
  assert.deepStrictEqual(await call(dns.resolve4, 'localhost', { ttl: true }), [[{ address: '127.0.0.1', ttl: 0 }]]);
  const v6 = await call(dns.resolve, 'localhost', 'aaaa');
  assert.deepStrictEqual([v6.code, v6.syscall, v6.message], ['ENOTFOUND', 'getaddrinfo', 'getaddrinfo ENOTFOUND localhost']);
  // A number for options is the family.
  assert.strictEqual((await call(dns.lookup, 'localhost', 6)).code, 'ENOTFOUND');
  assert.deepStrictEqual(await call(dns.lookup, '127.0.0.1', 4), ['127.0.0.1', 4]);

  assert.deepStrictEqual(await call(dns.reverse, '127.0.0.1'), [['localhost']]);
  const invalid = await call(dns.reverse, '1.2.3');
  assert.deepStrictEqual([invalid.message, invalid.code, invalid.syscall, invalid.hostname, 'errno' in invalid],
    ['getHostByAddr EINVAL 1.2.3', 'EINVAL', 'getHostByAddr', '1.2.3', false]);

  // Promise forms: results, and validation errors as rejections.
  const p = dns.promises;
  assert.deepStrictEqual(await p.resolve4('localhost', { ttl: true }), [{ address: '127.0.0.1', ttl: 0 }]);
  assert.deepStrictEqual(await p.resolve('localhost', 'A'), ['127.0.0.1']);
  assert.deepStrictEqual(await p.reverse('127.0.0.1'), ['localhost']);
  await assert.rejects(p.lookup('localhost', { family: 'x' }), { code: 'ERR_INVALID_ARG_VALUE' });
  await assert.rejects(p.resolve('localhost', 'TXT'), { code: 'ENOTIMP', message: 'queryTXT is not implemented' });
  await assert.rejects(p.reverse('nope'), { code: 'EINVAL', syscall: 'getHostByAddr' });

  // The default order belongs to this context: a refused value keeps it, and a worker
  // starts with its own.
  dns.setDefaultResultOrder('ipv6first');
  assert.throws(() => p.setDefaultResultOrder('ipv5first'), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.strictEqual(dns.getDefaultResultOrder(), 'ipv6first');
  const worker = new Worker(
    "require('worker_threads').parentPort.postMessage(require('dns').getDefaultResultOrder())", { eval: true });
  const [order] = await new Promise((resolve) => worker.once('message', (...m) => resolve(m)));
  assert.strictEqual(order, 'verbatim');
  console.log('dns rules ok');
})();
