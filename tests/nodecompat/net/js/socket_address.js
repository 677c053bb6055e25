// The SocketAddress class: construction, validation order, canonical texts, parse.
const { SocketAddress, BlockList } = net;
const json = (a) => JSON.stringify(a);

check('defaults', json(new SocketAddress()), '{"address":"127.0.0.1","port":0,"family":"ipv4","flowlabel":0}');
check('undefined options', json(new SocketAddress(undefined)), json(new SocketAddress()));
check('ipv6 defaults', json(new SocketAddress({ family: 'ipv6' })),
  '{"address":"::","port":0,"family":"ipv6","flowlabel":0}');

// [options, toJSON]
const made = [
  [{ family: 'IPv6', address: '2001:0DB8:0000::0001', port: 443 }, ['2001:db8::1', 443, 'ipv6', 0]],
  [{ family: 'IPV6', address: '::FFFF:1.2.3.4' }, ['::ffff:1.2.3.4', 0, 'ipv6', 0]],
  [{ family: 'ipv6', address: 'fe80::1%eth0' }, ['fe80::1', 0, 'ipv6', 0]],
  [{ family: 'ipv6', flowlabel: 5 }, ['::', 0, 'ipv6', 5]],
  [{ family: 'ipv6', flowlabel: 1048575 }, ['::', 0, 'ipv6', 1048575]],
  [{ family: 'ipv4', flowlabel: 5 }, ['127.0.0.1', 0, 'ipv4', 0]],
  [{ family: undefined, address: '10.0.0.1' }, ['10.0.0.1', 0, 'ipv4', 0]],
  [{ port: '8080' }, ['127.0.0.1', 8080, 'ipv4', 0]],
  [{ port: ' 12 ' }, ['127.0.0.1', 12, 'ipv4', 0]],
  [{ port: '0x10' }, ['127.0.0.1', 16, 'ipv4', 0]],
  [{ port: 65535 }, ['127.0.0.1', 65535, 'ipv4', 0]],
  [{ port: -0 }, ['127.0.0.1', 0, 'ipv4', 0]],
];
for (const [options, want] of made) {
  const a = new SocketAddress(options);
  check('made ' + json(options), [a.address, a.port, a.family, a.flowlabel], want);
}

const badPort = 'options.port should be >= 0 and < 65536';
for (const port of ['', '  ', 65536, 1.5, -1, true, null, NaN, Infinity, '12abc', {}]) {
  throws('port ' + show(port), () => new SocketAddress({ port }), 'RangeError', 'ERR_SOCKET_BAD_PORT', badPort);
}

// [options, name, code, message]
const refused = [
  [null, 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object'],
  [5, 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object'],
  ['ipv4', 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object'],
  [{ family: 4 }, 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.family" property must be of type string'],
  [{ family: null }, 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.family" property must be of type string'],
  [{ family: 'IPv5' }, 'TypeError', 'ERR_INVALID_ARG_VALUE', "The property 'options.family' is invalid. Received 'IPv5'"],
  [{ address: 1 }, 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.address" property must be of type string'],
  [{ flowlabel: '5' }, 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.flowlabel" property must be of type number'],
  [{ flowlabel: 1.5 }, 'RangeError', 'ERR_OUT_OF_RANGE',
    'The value of "options.flowlabel" is out of range. It must be an integer'],
  [{ flowlabel: -1 }, 'RangeError', 'ERR_OUT_OF_RANGE',
    'The value of "options.flowlabel" is out of range. It must be >= 0 and <= 1048575'],
  [{ family: 'ipv4', flowlabel: 1048576 }, 'RangeError', 'ERR_OUT_OF_RANGE',
    'The value of "options.flowlabel" is out of range. It must be >= 0 and <= 1048575'],
  [{ family: 'ipv6', address: '1.2.3.4' }, 'Error', 'ERR_INVALID_ADDRESS', 'Invalid socket address'],
  [{ address: '::1' }, 'Error', 'ERR_INVALID_ADDRESS', 'Invalid socket address'],
  [{ address: '1.2.3.4%1' }, 'Error', 'ERR_INVALID_ADDRESS', 'Invalid socket address'],
  [{ address: 'localhost' }, 'Error', 'ERR_INVALID_ADDRESS', 'Invalid socket address'],
  // Each property is checked before the next is read, the address text last.
  [{ family: 4, address: 1 }, 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "options.family" property must be of type string'],
  [{ address: 'nonsense', port: 70000 }, 'RangeError', 'ERR_SOCKET_BAD_PORT', badPort],
  [{ address: 'nonsense', flowlabel: 'x' }, 'TypeError', 'ERR_INVALID_ARG_TYPE',
    'The "options.flowlabel" property must be of type number'],
];
for (const [options, name, code, message] of refused) {
  throws('refused ' + show(options), () => new SocketAddress(options), name, code, message);
}

const order = [];
const watched = new Proxy({ family: 'ipv4', address: '1.2.3.4', port: 1, flowlabel: 0 }, {
  get(target, key) { order.push(key); return target[key]; },
});
new SocketAddress(watched);
check('read order', order, ['family', 'address', 'port', 'flowlabel']);
throws('getter error passes', () => new SocketAddress({ get port() { throw new SyntaxError('from getter'); } }),
  'SyntaxError', null, 'from getter');

throws('plain call', () => SocketAddress(), 'TypeError', null);
class Sub extends SocketAddress {}
const sub = new Sub({ port: 7 });
check('subclass', [sub instanceof Sub, sub instanceof SocketAddress, sub.port, SocketAddress.isSocketAddress(sub)],
  [true, true, 7, true]);
const getter = (name) => Object.getOwnPropertyDescriptor(SocketAddress.prototype, name).get;
throws('getter receiver', () => getter('address').call({}), 'TypeError', null);
throws('toJSON receiver', () => SocketAddress.prototype.toJSON.call(new BlockList()), 'TypeError', null);

const shape = (object, name) => {
  const d = Object.getOwnPropertyDescriptor(object, name);
  return [typeof d.get, typeof d.value, !!d.writable, d.enumerable, d.configurable];
};
check('address shape', shape(SocketAddress.prototype, 'address'), ['function', 'undefined', false, false, true]);
check('toJSON shape', shape(SocketAddress.prototype, 'toJSON'), ['undefined', 'function', true, false, true]);
check('static shape', shape(SocketAddress, 'parse'), ['undefined', 'function', true, false, true]);
check('static order', Object.getOwnPropertyNames(SocketAddress).filter((n) => n === 'isSocketAddress' || n === 'parse'),
  ['isSocketAddress', 'parse']);
check('lengths', [SocketAddress.length, SocketAddress.prototype.toJSON.length, SocketAddress.isSocketAddress.length,
  SocketAddress.parse.length], [0, 0, 1, 1]);
check('toJSON keys', Object.keys(new SocketAddress().toJSON()), ['address', 'port', 'family', 'flowlabel']);
check('isSocketAddress', [SocketAddress.isSocketAddress(), SocketAddress.isSocketAddress({}),
  SocketAddress.isSocketAddress(new BlockList()), SocketAddress.isSocketAddress(Object.create(SocketAddress.prototype))],
  [false, false, false, false]);

// [input, [address, port, family] or undefined]
const parsed = [
  ['1.2.3.4:8080', ['1.2.3.4', 8080, 'ipv4']],
  ['1.2.3.4:80', ['1.2.3.4', 0, 'ipv4']],
  ['1.2.3.4:0080', ['1.2.3.4', 0, 'ipv4']],
  ['1.2.3.4:00443', ['1.2.3.4', 443, 'ipv4']],
  ['1.2.3.4', ['1.2.3.4', 0, 'ipv4']],
  ['[::1]:443', ['::1', 443, 'ipv6']],
  ['[::1]', ['::1', 0, 'ipv6']],
  ['[::FFFF:1.2.3.4]:1', ['::ffff:1.2.3.4', 1, 'ipv6']],
  ['127.1', ['127.0.0.1', 0, 'ipv4']],
  ['0x7f.1', ['127.0.0.1', 0, 'ipv4']],
  ['0X7F.0.0.1:9', ['127.0.0.1', 9, 'ipv4']],
  ['017.1', ['15.0.0.1', 0, 'ipv4']],
  ['01.2.3.4', ['1.2.3.4', 0, 'ipv4']],
  ['0x', ['0.0.0.0', 0, 'ipv4']],
  ['4294967295', ['255.255.255.255', 0, 'ipv4']],
  ['1.2.65535', ['1.2.255.255', 0, 'ipv4']],
  ['1.16777215', ['1.255.255.255', 0, 'ipv4']],
  ['::1', undefined],
  ['1.2.3.4:', undefined],
  ['1.2.3.4:65536', undefined],
  ['1.2.3.4:+1', undefined],
  ['1.2.3.4: 1', undefined],
  ['1.2.3.4:1:2', undefined],
  ['[fe80::1%eth0]:1', undefined],
  ['1.2.3.4%1', undefined],
  ['[::1', undefined],
  ['[::1]:', undefined],
  ['[::1]x', undefined],
  ['[1.2.3.4]', undefined],
  ['[]', undefined],
  [':80', undefined],
  ['256.1.1.1', undefined],
  ['1.2.3.4.5', undefined],
  ['1..2', undefined],
  ['.1.2.3', undefined],
  ['1.2.3.', undefined],
  ['4294967296', undefined],
  ['1.2.65536', undefined],
  ['08.1', undefined],
  ['0x1g', undefined],
  ['99999999999999999999999', undefined],
  ['example.com', undefined],
  ['', undefined],
  ['1.2.3.4\0', undefined],
];
for (const [input, want] of parsed) {
  const a = SocketAddress.parse(input);
  check('parse ' + JSON.stringify(input), a === undefined ? undefined : [a.address, a.port, a.family, a.flowlabel],
    want === undefined ? undefined : want.concat([0]));
}
check('parse prototype', Object.getPrototypeOf(SocketAddress.parse('1.2.3.4')) === SocketAddress.prototype, true);
const notInput = 'The "input" argument must be of type string';
throws('parse number', () => SocketAddress.parse(5), 'TypeError', 'ERR_INVALID_ARG_TYPE', notInput);
throws('parse none', () => SocketAddress.parse(), 'TypeError', 'ERR_INVALID_ARG_TYPE', notInput);

report();
