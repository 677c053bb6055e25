// The BlockList class: rules, matching, JSON round trips and the failures that add nothing.
const { SocketAddress, BlockList } = net;

const empty = new BlockList();
check('empty', [empty.rules, empty.toJSON(), empty.check('1.2.3.4'), empty.check('::1', 'ipv6')],
  [[], [], false, false]);
check('fresh arrays', empty.rules !== empty.rules, true);

const order = new BlockList();
order.addAddress('10.0.0.1');
order.addSubnet('10.0.0.0', 8);
order.addRange('::1', '::2', 'ipv6');
check('newest first', order.rules,
  ['Range: IPv6 ::1-::2', 'Subnet: IPv4 10.0.0.0/8', 'Address: IPv4 10.0.0.1']);
check('toJSON is rules', order.toJSON(), order.rules);

// Rules built by [method, ...arguments], then [address, family, expected] probes.
const matching = [
  [['addRange', '10.0.0.5', '10.0.0.5'], [['10.0.0.5', 'ipv4', true], ['10.0.0.4', 'ipv4', false], ['10.0.0.6', 'ipv4', false]]],
  [['addRange', '10.0.0.1', '10.0.0.9'],
    [['10.0.0.1', 'ipv4', true], ['10.0.0.9', 'ipv4', true], ['10.0.0.0', 'ipv4', false], ['10.0.0.10', 'ipv4', false]]],
  [['addRange', '2001:db8::ff', '2001:db8::1:0', 'ipv6'],
    [['2001:db8::100', 'ipv6', true], ['2001:db8::fe', 'ipv6', false], ['2001:db8::1:1', 'ipv6', false]]],
  [['addSubnet', '10.1.2.3', 8], [['10.200.0.1', 'ipv4', true], ['11.0.0.0', 'ipv4', false]]],
  [['addSubnet', '0.0.0.0', 0],
    [['255.255.255.255', 'ipv4', true], ['::ffff:9.9.9.9', 'ipv6', true], ['::1', 'ipv6', false]]],
  [['addSubnet', '10.16.0.0', 12],
    [['10.31.255.255', 'ipv4', true], ['10.16.0.0', 'ipv4', true], ['10.32.0.0', 'ipv4', false], ['10.15.255.255', 'ipv4', false]]],
  [['addSubnet', '10.128.0.0', 9],
    [['10.200.0.1', 'ipv4', true], ['10.255.255.255', 'ipv4', true], ['10.127.255.255', 'ipv4', false]]],
  [['addSubnet', '2001:db8:8000::', 33, 'ipv6'],
    [['2001:db8:ffff::1', 'ipv6', true], ['2001:db8:7fff::1', 'ipv6', false]]],
  [['addSubnet', '10.0.0.7', 32], [['10.0.0.7', 'ipv4', true], ['10.0.0.6', 'ipv4', false]]],
  [['addSubnet', '::7', 128, 'ipv6'], [['::7', 'ipv6', true], ['::6', 'ipv6', false]]],
  [['addSubnet', '::', 0, 'ipv6'], [['::1', 'ipv6', true], ['1.2.3.4', 'ipv4', true]]],
  [['addSubnet', '::ffff:0:0', 96, 'ipv6'],
    [['8.8.8.8', 'ipv4', true], ['::ffff:8.8.8.8', 'ipv6', true], ['::1', 'ipv6', false]]],
  [['addAddress', '1.2.3.4'],
    [['::ffff:1.2.3.4', 'ipv6', true], ['::FFFF:1.2.3.4', 'IPv6', true], ['1.2.3.4', 'IPV4', true], ['::1', 'ipv6', false],
      ['1.2.3.4', 'ipv5', false], ['1.2.3.4', 'ipv6', false], ['::1', 'ipv4', false], ['1.2.3.4%1', 'ipv4', false]]],
  [['addAddress', 'fe80::1%eth0', 'ipv6'], [['fe80::1', 'ipv6', true], ['fe80::1%2', 'ipv6', true]]],
];
for (const [[method, ...args], probes] of matching) {
  const list = new BlockList();
  list[method](...args);
  for (const [address, family, want] of probes) {
    check(method + ' ' + args.join(' ') + ' check ' + address + ' ' + family, list.check(address, family), want);
  }
}

const subnet = new BlockList();
subnet.addSubnet('10.1.2.3', 8);
check('host bits kept', subnet.rules, ['Subnet: IPv4 10.1.2.3/8']);
const families = new BlockList();
families.addAddress('::1', 'IPv6');
families.addAddress('::2', 'ipv6');
families.addAddress(new SocketAddress({ family: 'ipv6', address: '::3' }), 5);
check('families', families.rules, ['Address: IPv6 ::3', 'Address: IPv6 ::2', 'Address: IPv6 ::1']);
check('check with SocketAddress ignores family',
  families.check(new SocketAddress({ family: 'ipv6', address: '::3' }), 42), true);

// Failures: [call, name, code, message]; each leaves the list as it was.
const typeOf = (name) => 'The "' + name + '" argument must be of type string';
const failing = [
  [(b) => b.addAddress('1.2.3.4', undefined), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('family')],
  [(b) => b.addAddress('1.2.3.4', 4), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('family')],
  [(b) => b.addAddress('1.2.3.4', 'ipv5'), 'TypeError', 'ERR_INVALID_ARG_VALUE',
    "The argument 'family' is invalid. Received 'ipv5'"],
  [(b) => b.addAddress('::1'), 'Error', 'ERR_INVALID_ADDRESS', 'Invalid socket address'],
  [(b) => b.addAddress(), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('address')],
  [(b) => b.addAddress(0x01020304), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('address')],
  [(b) => b.addRange(1, '1.1.1.1'), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('start')],
  [(b) => b.addRange('1.1.1.1'), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('end')],
  [(b) => b.addRange('x', 5), 'Error', 'ERR_INVALID_ADDRESS', 'Invalid socket address'],
  [(b) => b.addRange('10.0.0.9', '10.0.0.1'), 'TypeError', 'ERR_INVALID_ARG_VALUE',
    "The argument 'start' must come before end"],
  [(b) => b.addRange(new SocketAddress({ family: 'ipv6', address: '::1' }), '1.2.3.4'), 'TypeError',
    'ERR_INVALID_ARG_VALUE', "The argument 'start' must use the same address family as end"],
  [(b) => b.addSubnet(5, 8), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('network')],
  [(b) => b.addSubnet('10.0.0.0'), 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "prefix" argument must be of type number'],
  [(b) => b.addSubnet('10.0.0.0', '8'), 'TypeError', 'ERR_INVALID_ARG_TYPE',
    'The "prefix" argument must be of type number'],
  [(b) => b.addSubnet('10.0.0.0', 1.5), 'RangeError', 'ERR_OUT_OF_RANGE',
    'The value of "prefix" is out of range. It must be an integer'],
  [(b) => b.addSubnet('10.0.0.0', 33), 'RangeError', 'ERR_OUT_OF_RANGE',
    'The value of "prefix" is out of range. It must be >= 0 && <= 32'],
  [(b) => b.addSubnet('10.0.0.0', -1), 'RangeError', 'ERR_OUT_OF_RANGE',
    'The value of "prefix" is out of range. It must be >= 0 && <= 32'],
  [(b) => b.addSubnet('::', 129, 'ipv6'), 'RangeError', 'ERR_OUT_OF_RANGE',
    'The value of "prefix" is out of range. It must be >= 0 && <= 128'],
  [(b) => b.check(1), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('address')],
  [(b) => b.check(), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('address')],
  [(b) => b.check('1.2.3.4', 5), 'TypeError', 'ERR_INVALID_ARG_TYPE', typeOf('family')],
  [(b) => b.fromJSON(), 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "data" argument must be of type string or string[]'],
  [(b) => b.fromJSON(5), 'TypeError', 'ERR_INVALID_ARG_TYPE', 'The "data" argument must be of type string or string[]'],
  [(b) => b.fromJSON({ length: 1, 0: 'Address: IPv4 1.2.3.4' }), 'TypeError', 'ERR_INVALID_ARG_TYPE',
    'The "data" argument must be of type string or string[]'],
  [(b) => b.fromJSON('{"0":"Address: IPv4 1.2.3.4"}'), 'TypeError', 'ERR_INVALID_ARG_TYPE',
    'The "data" argument must be of type string or string[]'],
  [(b) => b.fromJSON(['Address: IPv4 1.2.3.4', 1]), 'TypeError', 'ERR_INVALID_ARG_TYPE',
    'The "data" argument must be of type string or string[]'],
  [(b) => b.fromJSON(['Address: IPv4 1.2.3.4', 'bogus']), 'TypeError', 'ERR_INVALID_ARG_VALUE',
    "The argument 'data' contains an invalid BlockList rule: bogus"],
  [(b) => b.fromJSON('["Address: IPv4 1.2.3.4",'), 'SyntaxError', null],
  [(b) => b.fromJSON(['Address: IPv4 1.2.3.4', { toString() { return 'Address: IPv4 5.6.7.8'; } }]), 'TypeError',
    'ERR_INVALID_ARG_TYPE', 'The "data" argument must be of type string or string[]'],
  [(b) => b.fromJSON(Object.defineProperty(['Address: IPv4 1.2.3.4'], 1, { get() { throw new RangeError('hole'); } })),
    'RangeError', null, 'hole'],
];
for (const [call, name, code, message] of failing) {
  const list = new BlockList();
  list.addAddress('9.9.9.9');
  throws(String(call), () => call(list), name, code, message);
  check(String(call) + ' adds nothing', list.rules, ['Address: IPv4 9.9.9.9']);
}

// fromJSON rule texts: [text, rules after, or [name, code, message]]
const notRule = (text) => ['TypeError', 'ERR_INVALID_ARG_VALUE', "The argument 'data' contains an invalid BlockList rule: " + text];
const invalidAddress = ['Error', 'ERR_INVALID_ADDRESS', 'Invalid socket address'];
const ruleTexts = [
  ['Address: IPv4 1.2.3.4', 'Address: IPv4 1.2.3.4'],
  ['Address: IPv6 0:0::FFFF:1.2.3.4', 'Address: IPv6 ::ffff:1.2.3.4'],
  ['Range: IPv4 1.1.1.1-1.1.1.1', 'Range: IPv4 1.1.1.1-1.1.1.1'],
  ['Subnet: IPv4 1.0.0.0/032', 'Subnet: IPv4 1.0.0.0/32'],
  ['Subnet: IPv6 2001:db8::/32', 'Subnet: IPv6 2001:db8::/32'],
  ['Address: IPv4 ', invalidAddress],
  ['Address: IPv4 ::1', invalidAddress],
  ['Range: IPv4 1.1.1.1-x', invalidAddress],
  ['Subnet: IPv4 x/8', invalidAddress],
  ['Range: IPv4 1.1.1.1-1.1.1.2-1.1.1.3', notRule('Range: IPv4 1.1.1.1-1.1.1.2-1.1.1.3')],
  ['Range: IPv4 1.1.1.1', notRule('Range: IPv4 1.1.1.1')],
  ['Range: IPv4 1.1.1.9-1.1.1.1', ['TypeError', 'ERR_INVALID_ARG_VALUE', "The argument 'start' must come before end"]],
  ['Subnet: IPv4 1.0.0.0/33', ['RangeError', 'ERR_OUT_OF_RANGE', 'The value of "prefix" is out of range']],
  ['Subnet: IPv6 ::/129', ['RangeError', 'ERR_OUT_OF_RANGE', 'The value of "prefix" is out of range']],
  ['Subnet: IPv4 1.0.0.0/', notRule('Subnet: IPv4 1.0.0.0/')],
  ['Subnet: IPv4 1.0.0.0/+8', notRule('Subnet: IPv4 1.0.0.0/+8')],
  ['Subnet: IPv4 1.0.0.0/99999999999999999999999', notRule('Subnet: IPv4 1.0.0.0/99999999999999999999999')],
  ['Subnet: IPv4 1.0.0.0', notRule('Subnet: IPv4 1.0.0.0')],
  ['address: IPv4 1.2.3.4', notRule('address: IPv4 1.2.3.4')],
  ['Address: ipv4 1.2.3.4', notRule('Address: ipv4 1.2.3.4')],
  ['Address: IPv5 1.2.3.4', notRule('Address: IPv5 1.2.3.4')],
  ['Address:IPv4 1.2.3.4', notRule('Address:IPv4 1.2.3.4')],
  ['Range:', notRule('Range:')],
  ['', notRule('')],
];
for (const [text, want] of ruleTexts) {
  const list = new BlockList();
  if (typeof want === 'string') {
    list.fromJSON([text]);
    check('rule ' + JSON.stringify(text), list.rules, [want]);
  } else {
    throws('rule ' + JSON.stringify(text), () => list.fromJSON([text]), ...want);
  }
}

// Round trips keep the order, from the array and from its JSON text.
const source = new BlockList();
source.addAddress('10.0.0.1');
source.addRange('10.0.0.2', '10.0.0.9');
source.addSubnet('2001:db8::', 32, 'ipv6');
for (const data of [source.toJSON(), JSON.stringify(source.toJSON())]) {
  const copy = new BlockList();
  copy.addAddress('192.168.0.1');
  copy.fromJSON(data);
  check('round trip ' + typeof data, copy.rules, source.rules.concat(['Address: IPv4 192.168.0.1']));
  const again = new BlockList();
  again.fromJSON(copy.toJSON());
  check('round trip again ' + typeof data, again.rules, copy.rules);
}
const sparse = [];
sparse.length = 2 ** 32 - 1;
const huge = new BlockList();
throws('sparse array', () => huge.fromJSON(sparse), 'TypeError', 'ERR_INVALID_ARG_TYPE',
  'The "data" argument must be of type string or string[]');
check('sparse array adds nothing', huge.rules, []);
const claimed = ['Address: IPv4 1.2.3.4'];
claimed.length = 2 ** 32 - 1;
throws('claimed length', () => huge.fromJSON(claimed), 'TypeError', 'ERR_INVALID_ARG_TYPE',
  'The "data" argument must be of type string or string[]');
check('claimed length adds nothing', huge.rules, []);

// The class itself.
class Sub extends BlockList {}
const sub = new Sub();
sub.addAddress('1.1.1.1');
check('subclass', [sub instanceof Sub, sub.check('1.1.1.1'), BlockList.isBlockList(sub)], [true, true, true]);
check('isBlockList', [BlockList.isBlockList(), BlockList.isBlockList(new SocketAddress()), BlockList.isBlockList({}),
  BlockList.isBlockList(Object.create(BlockList.prototype)), BlockList.isBlockList(empty)],
  [false, false, false, false, true]);
throws('plain call', () => BlockList(), 'TypeError', null);
throws('check receiver', () => BlockList.prototype.check.call({}, '1.2.3.4'), 'TypeError', null);
throws('rules receiver', () => Object.getOwnPropertyDescriptor(BlockList.prototype, 'rules').get.call(new SocketAddress()),
  'TypeError', null);
const proto = BlockList.prototype;
check('lengths', [BlockList.length, BlockList.isBlockList.length, proto.addAddress.length, proto.addRange.length,
  proto.addSubnet.length, proto.check.length, proto.toJSON.length, proto.fromJSON.length], [0, 1, 1, 2, 2, 1, 0, 1]);
check('members hidden', Object.keys(proto).concat(Object.keys(BlockList)), []);
const rulesDescriptor = Object.getOwnPropertyDescriptor(proto, 'rules');
check('rules getter', [typeof rulesDescriptor.get, rulesDescriptor.set, rulesDescriptor.configurable], ['function', undefined, true]);
const checkDescriptor = Object.getOwnPropertyDescriptor(proto, 'check');
check('method shape', [checkDescriptor.writable, checkDescriptor.configurable], [true, true]);

report();
