// isIP, isIPv4, isIPv6 and the process-wide family-selection defaults.
check('export order', Object.keys(net), ['isIP', 'isIPv4', 'isIPv6', 'getDefaultAutoSelectFamily',
  'setDefaultAutoSelectFamily', 'getDefaultAutoSelectFamilyAttemptTimeout',
  'setDefaultAutoSelectFamilyAttemptTimeout', 'SocketAddress', 'BlockList']);
for (const [name, length] of [['isIP', 1], ['isIPv4', 1], ['isIPv6', 1], ['getDefaultAutoSelectFamily', 0],
  ['setDefaultAutoSelectFamily', 1], ['getDefaultAutoSelectFamilyAttemptTimeout', 0],
  ['setDefaultAutoSelectFamilyAttemptTimeout', 1]]) {
  check(name + ' shape', [net[name].name, net[name].length], [name, length]);
  throws(name + ' is no constructor', () => new net[name](), 'TypeError', null);
}

// [input, isIP, isIPv4, isIPv6]
const texts = [
  ['127.0.0.1', 4, true, false],
  ['::1', 6, false, true],
  ['fe80::1%eth0', 6, false, true],
  ['fe80::1%1', 6, false, true],
  ['fe80::1%a-b.c_d', 6, false, true],
  ['fe80::1%', 0, false, false],
  ['fe80::1%a b', 0, false, false],
  ['fe80::1%a%b', 0, false, false],
  ['1.2.3.4%1', 0, false, false],
  ['::ffff:1.2.3.4', 6, false, true],
  ['1.2.3', 0, false, false],
  ['01.2.3.4', 0, false, false],
  ['256.0.0.1', 0, false, false],
  ['1.2.3.4 ', 0, false, false],
  ['', 0, false, false],
  ['1.2.3.4\0', 0, false, false],
  ['::1\0', 0, false, false],
];
for (const [text, ip, v4, v6] of texts) {
  check('isIP ' + JSON.stringify(text), [net.isIP(text), net.isIPv4(text), net.isIPv6(text)], [ip, v4, v6]);
}
for (const value of [127, 0x7f000001, null, undefined, new String('1.2.3.4'), { toString: () => '::1' }]) {
  check('non-string ' + String(value), [net.isIP(value), net.isIPv4(value), net.isIPv6(value)], [0, false, false]);
}
check('no argument', [net.isIP(), net.isIPv4(), net.isIPv6()], [0, false, false]);

// autoSelectFamily
check('family default', net.getDefaultAutoSelectFamily(), true);
const notBoolean = 'The "value" argument must be of type boolean';
throws('family 1', () => net.setDefaultAutoSelectFamily(1), 'TypeError', 'ERR_INVALID_ARG_TYPE', notBoolean);
throws('family none', () => net.setDefaultAutoSelectFamily(), 'TypeError', 'ERR_INVALID_ARG_TYPE', notBoolean);
check('failed set keeps', net.getDefaultAutoSelectFamily(), true);
net.setDefaultAutoSelectFamily(false);
check('family false', net.getDefaultAutoSelectFamily(), false);
net.setDefaultAutoSelectFamily(true);
check('family true', net.getDefaultAutoSelectFamily(), true);

// attempt timeout: [value, stored or error message]
check('timeout default', net.getDefaultAutoSelectFamilyAttemptTimeout(), 250);
const notInteger = 'The value of "value" is out of range. It must be an integer';
const outside = 'The value of "value" is out of range. It must be >= 1 && <= 2147483647';
for (const [value, want] of [[5, 10], [1, 10], [10, 10], [11, 11], [2147483647, 2147483647], [0, outside],
  [-1, outside], [2147483648, outside], [2.5, notInteger], [NaN, notInteger], [Infinity, notInteger]]) {
  net.setDefaultAutoSelectFamilyAttemptTimeout(300);
  if (typeof want === 'number') {
    net.setDefaultAutoSelectFamilyAttemptTimeout(value);
    check('timeout ' + value, net.getDefaultAutoSelectFamilyAttemptTimeout(), want);
  } else {
    throws('timeout ' + value, () => net.setDefaultAutoSelectFamilyAttemptTimeout(value), 'RangeError',
      'ERR_OUT_OF_RANGE', want);
    check('timeout ' + value + ' keeps', net.getDefaultAutoSelectFamilyAttemptTimeout(), 300);
  }
}
for (const value of ['100', undefined, true]) {
  throws('timeout ' + show(value), () => net.setDefaultAutoSelectFamilyAttemptTimeout(value), 'TypeError',
    'ERR_INVALID_ARG_TYPE', 'The "value" argument must be of type number');
}
net.setDefaultAutoSelectFamilyAttemptTimeout(250);

report();
