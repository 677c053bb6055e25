// oracle: node
// runner-resolver: private
// dns.lookup over the system resolver: loopback names and literals with the all, family,
// order and hints options, a missing name, option errors that read alike, the promise
// forms and the default result order.
'use strict';
const dns = require('dns');

const show = (value) => console.log(JSON.stringify(value));
const lookup = (host, options) => new Promise((resolve) => {
  dns.lookup(host, options, (err, address, family) => resolve(err ? { err: describe(err) } : { address, family }));
});
function describe(err) {
  return { name: err.name, code: err.code, errno: err.errno, syscall: err.syscall, hostname: err.hostname,
           message: err.message };
}
function thrown(fn) {
  try {
    fn();
    return 'no error';
  } catch (err) {
    return `${err.name} ${err.code}`;
  }
}

(async () => {
  const cases = [
    ['localhost', {}],
    ['localhost', { all: true }],
    ['localhost', 4],
    ['localhost', { family: 'IPv4', all: true }],
    ['localhost', { family: 4, order: 'ipv6first' }],
    ['localhost', { verbatim: false, all: true }],
    ['localhost', { hints: dns.ADDRCONFIG | 16 }],
    ['localhost', { family: 6, hints: dns.V4MAPPED }],
    ['localhost', { family: 6 }],
    ['127.0.0.1', {}],
    ['::1', { all: true }],
    ['::1', { family: 'IPv6' }],
    ['x.invalid', {}],
    ['x.invalid', { all: true }],
  ];
  for (const [host, options] of cases) show([host, options, await lookup(host, options)]);

  show(await dns.promises.lookup('localhost'));
  show(await dns.promises.lookup('127.0.0.1', { all: true }));
  show(await dns.promises.lookup('x.invalid').catch(describe));
  console.log(require('dns/promises') === dns.promises);

  // Errors whose code (and, for the hints, the text) match.
  const noop = () => {};
  show([
    thrown(() => dns.lookup('localhost', { family: 5 }, noop)),
    thrown(() => dns.lookup('localhost', { family: '4' }, noop)),
    thrown(() => dns.lookup('localhost', { hints: '8' }, noop)),
    thrown(() => dns.lookup('localhost', { order: 'first' }, noop)),
    thrown(() => dns.lookup('localhost', {})),
    thrown(() => dns.setDefaultResultOrder('first')),
  ]);
  try {
    dns.lookup('localhost', { hints: 1 }, noop);
  } catch (err) {
    console.log(err.message);
  }

  console.log(dns.getDefaultResultOrder());
  dns.setDefaultResultOrder('ipv4first');
  console.log(dns.getDefaultResultOrder(), dns.promises.getDefaultResultOrder());
  show([dns.ADDRCONFIG, dns.V4MAPPED, dns.NODATA, dns.FORMERR, dns.SERVFAIL, dns.NOTFOUND, dns.NOTIMP, dns.REFUSED]);
})();
