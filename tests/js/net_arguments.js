// Argument checks of net.connect, new net.Socket, Server.listen and net.createServer: the
// error class, code and message of every refusal, thrown before anything native is made,
// and the values the accepted forms connect and listen with.
'use strict';
const assert = require('assert');
const net = require('net');

function outcome(call) {
  try {
    call();
    return 'ok';
  } catch (e) {
    return [e.constructor.name, e.code === undefined ? null : e.code, e.message];
  }
}

const notSupported = (feature) => ['Error', 'ERR_NOT_SUPPORTED', 'NodeCompat libhv backend does not support ' + feature];
const missing = ['TypeError', 'ERR_MISSING_ARGS', 'The "options" or "port" or "path" argument must be specified'];
const badPort = (name) => ['RangeError', 'ERR_SOCKET_BAD_PORT', name + ' should be >= 0 and < 65536'];
const nulBytes = (name) => ['TypeError', 'ERR_INVALID_ARG_VALUE', `The "${name}" argument must be a string without null bytes`];
const notSignal = (name) => ['TypeError', 'ERR_INVALID_ARG_TYPE', `The "${name}" argument must be an instance of AbortSignal`];
const aborted = new AbortController();
aborted.abort();

const connectRows = [
  [[], missing],
  [[{}], missing],
  [[{ path: null }], notSupported('IPC path and external fd sockets')],
  [[{ fd: 3, port: 1 }], notSupported('IPC path and external fd sockets')],
  [['/tmp/sock'], notSupported('IPC path sockets')],
  [['/tmp/s\0ck'], nulBytes('path')],
  [[{ path: 'a\0b' }], nulBytes('options.path')],
  [[() => {}], ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "port" property must be one of type number or string']],
  [[{ port: true }], ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.port" property must be one of type number or string']],
  [[65536], badPort('port')],
  [[1.5], badPort('port')],
  [[{ port: 65536 }], badPort('options.port')],
  [[{ port: 'x' }], badPort('options.port')],
  [[{ port: 1, localPort: -1 }], badPort('options.localPort')],
  [[80, 'h\0st'], nulBytes('host')],
  [[{ port: 1, host: 5 }], ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.host" property must be of type string']],
  [[{ port: 1, host: 'a\0b' }], nulBytes('options.host')],
  [[{ port: 1, family: '4' }], ['TypeError', 'ERR_INVALID_ARG_VALUE', "The property 'options.family' must be one of: 0, 4, 6"]],
  [[{ port: 1, family: 5 }], ['TypeError', 'ERR_INVALID_ARG_VALUE', "The property 'options.family' must be one of: 0, 4, 6"]],
  [[{ port: 1, autoSelectFamily: 1 }], ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.autoSelectFamily" property must be of type boolean']],
  [[{ port: 1, autoSelectFamilyAttemptTimeout: 0 }],
    ['RangeError', 'ERR_OUT_OF_RANGE', 'The value of "options.autoSelectFamilyAttemptTimeout" is out of range. It must be >= 1 && <= 2147483647']],
  [[{ port: 1, autoSelectFamilyAttemptTimeout: 1.5 }],
    ['RangeError', 'ERR_OUT_OF_RANGE', 'The value of "options.autoSelectFamilyAttemptTimeout" is out of range. It must be >= 1 && <= 2147483647']],
  [[{ port: 1, autoSelectFamilyAttemptTimeout: Infinity }],
    ['RangeError', 'ERR_OUT_OF_RANGE', 'The value of "options.autoSelectFamilyAttemptTimeout" is out of range']],
  [[{ port: 1, timeout: '5' }], ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.timeout" property must be of type number']],
  [[{ port: 1, timeout: -1 }],
    ['RangeError', 'ERR_OUT_OF_RANGE', 'The value of "msecs" is out of range. It must be a non-negative finite number']],
  [[{ port: 1, blockList: {} }], ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.blockList" property must be a net.BlockList']],
  [[{ port: 1, signal: {} }], notSignal('signal')],
  [[{ port: 1, lookup: () => {} }], notSupported('custom DNS lookup callbacks')],
  [[{ get port() { throw new Error('getter'); } }], ['Error', null, 'getter']],
];
for (const [args, expected] of connectRows) {
  assert.deepStrictEqual(outcome(() => net.connect(...args)), expected, `connect(${args.map(String)})`);
}
assert.deepStrictEqual(outcome(() => new net.Socket({ path: 'x' })), notSupported('IPC path and external fd sockets'));
assert.deepStrictEqual(outcome(() => new net.Socket({ path: 'x\0' })), nulBytes('options.path'));
assert.deepStrictEqual(outcome(() => net.Socket()), ['TypeError', null, outcome(() => net.Socket())[2]]);

const listenRows = [
  [['/tmp/sock'], notSupported('IPC path listeners')],
  [['/tmp/s\0ck'], nulBytes('path')],
  [[{}], ['TypeError', 'ERR_INVALID_ARG_VALUE', 'The argument \'options\' must have the property "port" or "path"']],
  [[{ _handle: null }], notSupported('IPC path and external handle listeners')],
  [[{ port: 0, backlog: 0 }], ['RangeError', 'ERR_OUT_OF_RANGE', 'The value of "options.backlog" is out of range']],
  [[{ port: 0, ipv6Only: 'yes' }], ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.ipv6Only" property must be of type boolean']],
  [[{ port: 0, signal: null }], notSignal('options.signal')],
  [[70000], badPort('options.port')],
  [[{ port: -1 }], badPort('options.port')],
];
for (const [args, expected] of listenRows) {
  const server = net.createServer();
  assert.deepStrictEqual(outcome(() => server.listen(...args)), expected, `listen(${args.map(String)})`);
  assert.strictEqual(server.listening, false);
}
assert.deepStrictEqual(outcome(() => net.createServer({ blockList: 5 })),
  ['TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.blockList" property must be a net.BlockList']);

// A positional backlog is passed on untested, and the network layer refuses one below 1.
assert.deepStrictEqual(outcome(() => net.createServer().listen(0, '127.0.0.1', 0)),
  ['Error', 'ERR_INVALID_ARG_VALUE', 'The listen port must be at most 65535 and the backlog at least 1']);

// Accepted forms: what the socket connects to and the server listens on.
const tasks = [];
const server = net.createServer((s) => s.end());
server.listen(0, '127.0.0.1', 7, () => {
  const port = server.address().port;
  const forms = [
    [port, '127.0.0.1'],
    [{ port: String(port), host: null, hostname: '127.0.0.1' }],
    [{ port: ` ${port} `, host: '127.0.0.1', hostname: 'unused.invalid' }],
    [{ port, host: '127.0.0.1', family: 4.9, timeout: 1e12, autoSelectFamilyAttemptTimeout: 5 }],
  ];
  for (const args of forms) {
    tasks.push(new Promise((resolve) => {
      const s = net.connect(...args, () => resolve([s.remoteAddress, s.remotePort === port, s.timeout]));
      s.on('error', (e) => resolve(['error', e.message]));
    }));
  }
  Promise.all(tasks).then((results) => {
    assert.deepStrictEqual(results, [
      ['127.0.0.1', true, undefined],
      ['127.0.0.1', true, undefined],
      ['127.0.0.1', true, undefined],
      ['127.0.0.1', true, 2147483647],
    ]);
    server.close();
    // A callback alone listens on port 0.
    const a = net.createServer();
    a.listen(() => {
      assert.ok(a.address().port > 0);
      a.close();
      console.log('net arguments ok');
    });
  });
});
