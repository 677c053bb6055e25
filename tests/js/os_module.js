// The os module's shape, Linux facts, priorities and their errors, and constants.
'use strict';
const assert = require('assert');
const os = require('os');

assert.deepStrictEqual(Object.keys(os), [
  'platform', 'arch', 'type', 'release', 'hostname', 'uptime', 'totalmem', 'freemem', 'loadavg', 'cpus',
  'networkInterfaces', 'EOL', 'homedir', 'tmpdir', 'endianness', 'availableParallelism', 'machine', 'devNull',
  'userInfo', 'getPriority', 'setPriority', 'constants',
]);
assert.deepStrictEqual(
  [os.platform(), os.arch(), os.type(), os.endianness(), os.machine(), os.EOL, os.devNull],
  ['linux', 'x64', 'Linux', 'LE', 'x86_64', '\n', '/dev/null']);
assert.strictEqual(os.platform(), process.platform);
assert.ok(os.totalmem() > os.freemem() && os.freemem() > 0);
assert.ok(Number.isInteger(os.uptime()) && os.uptime() > 0);
const load = os.loadavg();
assert.ok(load.length === 3 && load.every((n) => typeof n === 'number' && n >= 0));

const cpus = os.cpus();
assert.ok(cpus.length >= 1 && os.availableParallelism() >= 1);
for (const cpu of cpus) {
  assert.deepStrictEqual(Object.keys(cpu), ['model', 'speed', 'times']);
  assert.deepStrictEqual(Object.keys(cpu.times), ['user', 'nice', 'sys', 'idle', 'irq']);
  assert.ok(cpu.model.length > 0 && Number.isInteger(cpu.speed) && cpu.times.idle > 0);
}

const lo = os.networkInterfaces().lo;
assert.deepStrictEqual(lo[0], {
  address: '127.0.0.1', netmask: '255.0.0.0', family: 'IPv4', mac: '00:00:00:00:00:00', internal: true,
  cidr: '127.0.0.1/8',
});

const user = os.userInfo({ encoding: 'buffer' });
assert.deepStrictEqual(Object.keys(user), ['username', 'uid', 'gid', 'shell', 'homedir']);
assert.ok(Number.isInteger(user.uid) && user.uid >= 0 && Number.isInteger(user.gid));
assert.ok(user.shell === null || user.shell.startsWith('/'));

const saved = process.env.TMPDIR;
process.env.TMPDIR = '/var/tmp/';
assert.strictEqual(os.tmpdir(), '/var/tmp');
process.env.TMPDIR = '/';
assert.strictEqual(os.tmpdir(), '/');
delete process.env.TMPDIR;
assert.strictEqual(os.tmpdir(), '/tmp');
if (saved !== undefined) process.env.TMPDIR = saved;

// Priorities are the kernel's values; out-of-range ones are refused before any call.
const mine = os.getPriority();
for (const pid of [undefined, 0, 'abc', process.pid]) assert.strictEqual(os.getPriority(pid), mine);
assert.strictEqual(os.setPriority(mine), null);
assert.strictEqual(os.setPriority(process.pid, mine), null);
for (const bad of [20, -21]) {
  assert.throws(() => os.setPriority(bad), (err) => {
    assert.deepStrictEqual([err.name, err.code, err.errno, err.syscall], ['Error', 'ERR_OUT_OF_RANGE', 22, 'setpriority']);
    assert.ok(err.message.startsWith('A system error occurred: '));
    return true;
  });
}
assert.throws(() => os.setPriority(), { name: 'TypeError', message: 'priority is required' });
assert.throws(() => os.getPriority(Symbol('p')), { name: 'TypeError', message: 'pid must be an integer' });
assert.throws(() => os.getPriority(0x3ffffffe), { code: 'ERR_SYSTEM_ERROR', errno: 3, syscall: 'getpriority' });

const { priority, signals, errno } = os.constants;
assert.deepStrictEqual(Object.keys(os.constants), ['priority', 'signals', 'errno']);
assert.deepStrictEqual(priority, {
  PRIORITY_LOW: 19, PRIORITY_BELOW_NORMAL: 10, PRIORITY_NORMAL: 0, PRIORITY_ABOVE_NORMAL: -7, PRIORITY_HIGH: -14,
  PRIORITY_HIGHEST: -20,
});
assert.deepStrictEqual([signals.SIGHUP, signals.SIGINT, signals.SIGQUIT, signals.SIGKILL, signals.SIGTERM], [1, 2, 3, 9, 15]);
assert.strictEqual(signals.SIGBREAK, undefined);
assert.deepStrictEqual([errno.EPERM, errno.ENOENT, errno.EACCES, errno.EINVAL, errno.EAGAIN], [1, 2, 13, 22, 11]);
