// The process object as scripts use it: environment, exit code, directory, mask, signals,
// clocks, usage figures, warnings, facts, and the order of nextTick against promise jobs.
'use strict';
const assert = require('assert');

function systemError(code, syscall, subject) {
  const errno = { EINVAL: -22, ENOENT: -2, ESRCH: -3 }[code];
  const texts = { EINVAL: 'invalid argument', ENOENT: 'no such file or directory', ESRCH: 'no such process' };
  return (err) => {
    const message = `${code}: ${texts[code]}, ${syscall}` + (subject === undefined ? '' : ` '${subject}'`);
    assert.deepStrictEqual([err.message, err.code, err.errno, err.syscall], [message, code, errno, syscall]);
    assert.strictEqual(err.path, syscall === 'kill' ? undefined : subject);
    return true;
  };
}

// Environment: every value is a string, deletion reaches the process, names are exact.
const name = 'PLIM_PROCESS_TEST';
process.env[name] = 1;
assert.strictEqual(process.env[name], '1');
assert.ok(name in process.env);
assert.ok(Object.keys(process.env).includes(name));
assert.strictEqual(process.env[name.toLowerCase()], undefined);
assert.deepStrictEqual(Object.getOwnPropertyDescriptor(process.env, name),
  { value: '1', writable: true, enumerable: true, configurable: true });
Object.defineProperty(process.env, name, { value: 2 });
assert.strictEqual(process.env[name], '2');
process.env[name] = '';
assert.strictEqual(process.env[name], '');
assert.ok(Object.keys(process.env).includes(name));
delete process.env[name];
assert.ok(!(name in process.env));
assert.strictEqual(process.env[name], undefined);
assert.strictEqual(process.env[Symbol('x')], undefined);
assert.strictEqual(process.env[''], undefined);
assert.throws(() => { process.env[Symbol('x')] = 1; }, TypeError);
assert.throws(() => { process.env['A=B'] = 'x'; }, systemError('EINVAL', 'setenv', 'A=B'));
assert.throws(() => { delete process.env['A=B']; }, systemError('EINVAL', 'unsetenv', 'A=B'));

// exitCode: a 32-bit integer, mirrored to __cli_exit_code while it is set.
for (const [value, stored] of [['7', 7], [2.9, 2], ['x', 0], [2 ** 32 + 5, 5], [undefined, undefined]]) {
  process.exitCode = value;
  assert.strictEqual(process.exitCode, stored);
}
assert.strictEqual(globalThis.__cli_exit_code, 5);

// Directory and mask.
const start = process.cwd();
assert.throws(() => process.chdir('/no/such/dir'), systemError('ENOENT', 'chdir', '/no/such/dir'));
process.chdir('/');
assert.strictEqual(process.cwd(), '/');
process.chdir(start);
assert.strictEqual(process.cwd(), start);
const mask = process.umask();
assert.strictEqual(process.umask(undefined), mask);
assert.strictEqual(process.umask(0o27), mask);
assert.strictEqual(process.umask(null), 0o27);
assert.strictEqual(process.umask(0o777), 0);
assert.strictEqual(process.umask(mask), 0o777);
for (const bad of [512, -1, Symbol('m')]) {
  assert.throws(() => process.umask(bad), { name: 'RangeError', message: 'mask must be between 0 and 0o777' });
}
assert.strictEqual(process.umask(), mask);

// Signals: names exactly as Linux spells them, or numbers.
assert.strictEqual(process.kill(process.pid, 0), true);
assert.strictEqual(process.kill(process.pid, '0'), true);
assert.throws(() => process.kill(0), systemError('EINVAL', 'kill', '0'));
assert.throws(() => process.kill(process.pid, 'sigterm'), systemError('EINVAL', 'kill', String(process.pid)));
assert.throws(() => process.kill(process.pid, 'SIGNOPE'), { code: 'EINVAL' });
assert.throws(() => process.kill(0x3ffffffe, 0), systemError('ESRCH', 'kill', String(0x3ffffffe)));
assert.throws(() => process.kill(Symbol('p')), { name: 'TypeError', message: 'pid must be an integer' });

// Clocks are monotonic; nanoseconds stay within a second.
const t0 = process.hrtime();
const b0 = process.hrtime.bigint();
let spin = 0;
for (let i = 0; i < 1e5; i++) spin += i;
const t1 = process.hrtime();
assert.ok(t1[0] > t0[0] || (t1[0] === t0[0] && t1[1] >= t0[1]));
assert.ok(t1[1] >= 0 && t1[1] < 1e9);
assert.ok(process.hrtime.bigint() > b0);
const d = process.hrtime(t0);
assert.ok(d[0] === 0 && d[1] > 0);
const future = process.hrtime([t1[0] + 1, t1[1]]);
assert.ok(future[0] === -1 && future[1] < 5e8);
for (const bad of [undefined, {}, [Symbol('s'), 0]]) {
  assert.throws(() => process.hrtime(bad), { name: 'TypeError', message: 'time must be a [seconds, nanoseconds] tuple' });
}
assert.ok(process.uptime() >= 0 && process.uptime() < 600);

// Usage figures: present, numeric, plausible.
const mem = process.memoryUsage();
assert.deepStrictEqual(Object.keys(mem), ['rss', 'heapTotal', 'heapUsed', 'external', 'arrayBuffers']);
assert.strictEqual(mem.external, mem.arrayBuffers);
assert.ok(mem.rss > 1e6 && mem.heapUsed > 0 && mem.heapTotal >= mem.heapUsed);
assert.ok(process.memoryUsage.rss() > 1e6);
const usage = process.resourceUsage();
assert.strictEqual(Object.keys(usage).length, 16);
assert.ok(usage.userCPUTime >= 0 && usage.maxRSS > 1000 && usage.fsWrite >= 0);
assert.ok(Math.abs(usage.maxRSS - mem.rss / 1024) < mem.rss / 1024);
assert.strictEqual(usage.voluntaryContextSwitches, 0);
const cpu = process.cpuUsage();
assert.ok(cpu.user >= 0 && cpu.system >= 0);
const diff = process.cpuUsage(cpu);
assert.ok(diff.user >= 0 && diff.system >= 0);
for (const bad of [null, { user: 1 }, 0]) {
  assert.throws(() => process.cpuUsage(bad), { name: 'TypeError', message: 'previousValue must contain user and system' });
}

// Warnings go to listeners once per name, code and text.
const warnings = [];
const onWarning = (w) => warnings.push(`${w.name}|${w.code}|${w.message}|${w.detail}`);
process.on('warning', onWarning);
process.emitWarning('careful');
process.emitWarning('careful');
process.emitWarning('careful', 'DeprecationWarning', 'DEP1');
process.emitWarning('opts', { type: 'CustomWarning', code: 'C1', detail: 'more' });
const own = new Error('own');
process.emitWarning(own);
process.removeListener('warning', onWarning);
assert.deepStrictEqual(warnings, [
  'Warning|undefined|careful|undefined',
  'DeprecationWarning|DEP1|careful|undefined',
  'CustomWarning|C1|opts|more',
  'Error|undefined|own|undefined',
]);

// Facts.
assert.strictEqual(process.platform, 'linux');
assert.strictEqual(process.arch, 'x64');
assert.strictEqual(process.version, 'v24.6.0');
assert.strictEqual(process.versions.nobejs, '0.1.0');
assert.ok(Object.isFrozen(process.versions) && Object.isFrozen(process.config.variables));
assert.strictEqual(process.argv0, process.argv[0]);
assert.strictEqual(process.argv[0], process.execPath);
assert.ok(process.argv[1].endsWith('/process_object.js'));
assert.ok(process.pid > 1 && process.ppid > 0);
assert.deepStrictEqual([process.stdin.fd, process.stdout.fd, process.stderr.fd], [0, 1, 2]);
assert.throws(() => { process.stdout.fd = 5; }, TypeError);
assert.strictEqual(process.title, process.execPath);
process.title = 'plim title';
assert.strictEqual(process.title, 'plim title');
assert.ok(process.allowedNodeEnvironmentFlags instanceof Set);

// nextTick callbacks run before promise jobs, in order, with their arguments; a
// non-function is ignored.
const order = [];
assert.strictEqual(process.nextTick(42), null);
Promise.resolve().then(() => order.push('promise'));
process.nextTick((a, b) => order.push(`tick ${a}${b}`), 1, 2);
process.nextTick(() => {
  order.push('tick 2');
  process.nextTick(() => order.push('nested tick'));
});
setTimeout(() => assert.deepStrictEqual(order, ['tick 12', 'tick 2', 'nested tick', 'promise']), 1);
