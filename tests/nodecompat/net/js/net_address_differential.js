// Printed the same under Node.js 20 and here: the address functions, SocketAddress and
// BlockList where they follow Node. `net` holds the address exports; the completion value
// is the text, one result per line.
var lines = [];
function out(label, fn) {
  let text;
  try {
    text = JSON.stringify(fn());
  } catch (e) {
    text = 'throws ' + e.name + ' ' + e.code;
  }
  lines.push(label + ' => ' + text);
}

const texts = ['127.0.0.1', '0.0.0.0', '255.255.255.255', '::', '::1', '::ffff:1.2.3.4', '::FFFF:102:304',
  '2001:db8::1', '2001:DB8:0:0:0:0:0:1', 'fe80::1%eth0', 'fe80::1%1', 'fe80::1%', 'fe80::1%a b', '1.2.3.4%1',
  '1.2.3', '1.2.3.4.5', '01.2.3.4', '256.0.0.1', ' 1.2.3.4', '', 'localhost', '::1::2', '1::2::3', ':::'];
for (const t of texts) out('isIP ' + JSON.stringify(t), () => [net.isIP(t), net.isIPv4(t), net.isIPv6(t)]);
for (const v of [undefined, null, 4, {}]) out('isIP ' + String(v), () => [net.isIP(v), net.isIPv4(v), net.isIPv6(v)]);

const made = [undefined, {}, { family: 'ipv6' }, { family: 'IPv6', address: '2001:0DB8::0001', port: 443, flowlabel: 7 },
  { address: '10.1.2.3', port: 65535 }, { family: 'ipv6', address: '::FFFF:1.2.3.4' }, { family: 'ipv4', flowlabel: 5 },
  { family: 'ipv6', address: 'fe80::1%eth0' },
  null, { family: 'IPv5' }, { address: 1 }, { address: '::1' }, { family: 'ipv6', address: '1.2.3.4' },
  { port: 65536 }, { port: -1 }, { port: 1.5 }, { flowlabel: 1.5 }, { flowlabel: -1 }];
for (const o of made) out('SocketAddress ' + JSON.stringify(o), () => new net.SocketAddress(o).toJSON());

const list = new net.BlockList();
list.addAddress('10.0.0.1');
list.addAddress('::2', 'ipv6');
list.addRange('10.1.0.0', '10.1.0.255');
list.addRange('2001:db8::ff', '2001:db8::1:0', 'IPv6');
list.addSubnet('192.168.7.9', 12);
list.addSubnet('fd00::', 8, 'ipv6');
out('rules', () => list.rules);
const probes = [['10.0.0.1'], ['10.0.0.2'], ['10.1.0.0'], ['10.1.0.255'], ['10.1.1.0'], ['192.160.0.0'], ['192.175.255.255'],
  ['192.176.0.0'], ['::2', 'ipv6'], ['::3', 'ipv6'], ['2001:db8::100', 'ipv6'], ['2001:db8::1:1', 'ipv6'],
  ['fdff::1', 'ipv6'], ['fe00::1', 'ipv6'], ['::ffff:10.0.0.1', 'ipv6'], ['::ffff:10.0.0.1', 'IPV6'], ['::1', 'ipv6'],
  ['1.2.3.4'], ['::1'], ['10.0.0.1', 'ipv5']];
for (const [address, family] of probes) {
  out('check ' + address + ' ' + family, () => (family === undefined ? list.check(address) : list.check(address, family)));
}
for (const prefix of [0, 12, 32]) {
  const b = new net.BlockList();
  b.addSubnet('10.16.0.0', prefix);
  out('prefix ' + prefix, () => ['10.16.0.0', '10.31.1.1', '10.32.0.0', '99.0.0.1', '::ffff:10.16.0.0'].map(
    (a) => b.check(a, a.includes(':') ? 'ipv6' : 'ipv4')));
}
const v6 = new net.BlockList();
v6.addSubnet('2001:db8::', 128, 'ipv6');
out('prefix 128', () => [v6.check('2001:db8::', 'ipv6'), v6.check('2001:db8::1', 'ipv6')]);
const mapped = new net.BlockList();
mapped.addAddress('1.2.3.4');
out('v4 rule, mapped probe', () => [mapped.check('::ffff:1.2.3.4', 'ipv6'), mapped.check('::1', 'ipv6')]);
const allV4 = new net.BlockList();
allV4.addSubnet('::ffff:0:0', 96, 'ipv6');
out('mapped subnet', () => [allV4.rules, allV4.check('8.8.8.8'), allV4.check('::ffff:8.8.8.8', 'ipv6'),
  allV4.check('::1', 'ipv6')]);
out('addRange reversed', () => new net.BlockList().addRange('10.0.0.9', '10.0.0.1'));
out('addSubnet 33', () => new net.BlockList().addSubnet('10.0.0.0', 33));
out('addSubnet 1.5', () => new net.BlockList().addSubnet('10.0.0.0', 1.5));
out('addSubnet none', () => new net.BlockList().addSubnet('10.0.0.0'));
out('addAddress ::1', () => new net.BlockList().addAddress('::1'));
out('addAddress 5', () => new net.BlockList().addAddress(5));
out('check 1', () => new net.BlockList().check(1));
out('check family 5', () => new net.BlockList().check('1.2.3.4', 5));

out('family default', () => net.getDefaultAutoSelectFamily());
out('family 1', () => net.setDefaultAutoSelectFamily(1));
out('timeout default', () => net.getDefaultAutoSelectFamilyAttemptTimeout());
for (const v of [5, 11, 0, 2.5, 2147483648, '100']) {
  out('timeout ' + JSON.stringify(v), () => [net.setDefaultAutoSelectFamilyAttemptTimeout(v),
    net.getDefaultAutoSelectFamilyAttemptTimeout()]);
}
net.setDefaultAutoSelectFamilyAttemptTimeout(250);
lines.join('\n');
