// Children started asynchronously: event order, output limits, failures, stdin, shells.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const crypto = require('crypto');
const fs = require('fs');

const steps = [];
function step(name, fn) { steps.push([name, fn]); }
function next() {
  const s = steps.shift();
  if (s) s[1](next);
}

step('one child: data and end, exit, then close and the callback in one turn', (done) => {
  const seen = [];
  const child = cp.exec('printf hi; exit 2', (error, out, err) => {
    seen.push(['callback', error.message, error.code, error.status, error.signal, out, err]);
  });
  assert.strictEqual(child.spawnfile, '/bin/sh');
  assert.deepStrictEqual(child.spawnargs, ['/bin/sh', '-c', 'printf hi; exit 2']);
  assert.strictEqual(child.exitCode, null);
  child.stdout.on('data', (d) => {
    assert.ok(d instanceof Uint8Array && Buffer.isBuffer(d));
    seen.push(['data', String(d)]);
  });
  child.stdout.on('end', () => seen.push(['end']));
  child.stdout.on('close', () => seen.push(['stdout close']));
  child.on('exit', (code, signal) => seen.push(['exit', code, signal, child.exitCode]));
  child.on('close', (code, signal) => {
    seen.push(['close', code, signal]);
    setImmediate(() => {
      // The exit comes when the child ends, which may be before its output is read.
      const exit = seen.findIndex((e) => e[0] === 'exit');
      assert.deepStrictEqual(seen[exit], ['exit', 2, null, 2]);
      seen.splice(exit, 1);
      assert.deepStrictEqual(seen, [
        ['data', 'hi'], ['end'], ['stdout close'], ['close', 2, null],
        ['callback', 'process exited with non-zero code', 2, 2, null, 'hi', ''],
      ]);
      setTimeout(() => { assert.strictEqual(seen.length, 5); done(); }, 50);
    });
  });
  child.on('bogus', () => assert.fail('never emitted'));
  assert.throws(() => child.on('exit'), /Expected at least 2 arguments but received 1/);
});

step('output over maxBuffer: one error, ended by SIGTERM, killed', (done) => {
  const errors = [];
  const child = cp.exec('head -c 3000000 /dev/zero; sleep 30', { maxBuffer: 1000 }, (error, out) => {
    errors.push(['callback', error.message, error.code, error.status]);
    assert.ok(out.length <= 3000000);
  });
  child.on('error', (e) => errors.push(['error', e.message, e.code]));
  child.on('close', (code, signal) => {
    assert.deepStrictEqual([code, signal], [null, 'SIGTERM']);
    assert.strictEqual(child.killed, true);
    assert.strictEqual(child.exitCode, null);
    const limit = 'ERR_CHILD_PROCESS_STDIO_MAXBUFFER';
    assert.deepStrictEqual(errors, [['error', 'maxBuffer exceeded', limit], ['callback', 'maxBuffer exceeded', limit, -1]]);
    done();
  });
});

step('a failed launch: one error with code -1, then close (-1, null) once and no exit', (done) => {
  const seen = [];
  const launches = [
    ['program', () => cp.spawn('no-such-program-anywhere', ['x'])],
    ['folder', () => cp.spawn('true', [], { cwd: '/no/such/folder/anywhere' })],
  ];
  let open = launches.length;
  for (const [name, launch] of launches) {
    const child = launch();
    assert.strictEqual(child.pid, 0);
    child.on('error', (e) => seen.push([name, 'error', e.message, e.code]));
    child.on('exit', () => seen.push([name, 'exit']));
    child.on('close', (code, signal) => {
      seen.push([name, 'close', code, signal]);
      if (--open > 0) return;
      // A child that runs to its end after both: anything more for the failed ones would
      // have come before its close.
      cp.spawn('true').on('close', () => {
        const of = (n) => seen.filter((e) => e[0] === n).map((e) => e.slice(1));
        for (const [n] of launches) assert.deepStrictEqual(of(n), [['error', 'spawn failed', -1], ['close', -1, null]]);
        assert.deepStrictEqual(of('execFile'), [['spawn failed', -1, '', '']]);
        done();
      });
    });
  }
  cp.execFile('no-such-program-anywhere', (error, out, err) => seen.push(['execFile', error.message, error.status, out, err]));
});

step('10 MiB through cat come back whole while a timer keeps firing', (done) => {
  const data = crypto.randomBytes(10 * 1024 * 1024);
  const child = cp.spawn('cat');
  const chunks = [];
  // cat ends only once its input does, and a timer tick ends the input after data came
  // back: the transfer stays under way until a timer has fired in the middle of it.
  const order = [];
  const timer = setInterval(() => {
    if (chunks.length === 0 || order.includes('end')) return;
    order.push('end');
    child.stdin.end();
  }, 1);
  child.stdout.on('data', (d) => {
    if (chunks.length === 0) order.push('data');
    chunks.push(Buffer.from(d));
  });
  // Queued without blocking; past the high-water mark, so a careful writer would wait.
  assert.strictEqual(child.stdin.write(data), false);
  child.on('close', (code) => {
    clearInterval(timer);
    order.push('close');
    assert.deepStrictEqual(order, ['data', 'end', 'close']);
    assert.strictEqual(code, 0);
    const back = Buffer.concat(chunks);
    assert.strictEqual(back.length, data.length);
    assert.strictEqual(crypto.createHash('sha256').update(back).digest('hex'),
      crypto.createHash('sha256').update(data).digest('hex'));
    assert.strictEqual(child.stdin.write('late'), false);
    done();
  });
});

step('kill ends the child with its signal and sets killed', (done) => {
  const child = cp.spawn('sleep', ['30']);
  child.on('exit', (code, signal) => assert.deepStrictEqual([code, signal, child.killed], [null, 'SIGTERM', true]));
  child.on('close', () => {
    setImmediate(() => {
      assert.strictEqual(child.kill('SIGKILL'), false);  // its exit is processed: gone
      child.ref();  // does nothing now, so the runner still ends
      done();
    });
  });
  assert.strictEqual(child.kill('SIGTERM'), true);
  assert.strictEqual(child.killed, true);
});

step('env {} is an empty environment; shell text runs as a command line', (done) => {
  const tmp = '/tmp/plim-child-' + process.pid + '-' + Date.now();
  fs.mkdirSync(tmp);
  cp.exec('env', { env: {} }, (error, out) => {
    assert.strictEqual(error, null);
    assert.strictEqual(out.split('\n').filter((l) => l && !/^(PWD|SHLVL|_)=/.test(l)).join('\n'), '');
    const child = cp.spawn('echo', ['$(touch x) y', '`touch z` w'], { shell: true, cwd: tmp });
    let out2 = '';
    child.stdout.on('data', (d) => { out2 += String(d); });
    child.on('close', () => {
      assert.strictEqual(out2, '$(touch x) y `touch z` w\n');
      assert.deepStrictEqual(fs.readdirSync(tmp), []);
      fs.rmSync(tmp, { recursive: true });
      done();
    });
  });
});

step('stdio ignore and inherit give no streams; exit and close still come', (done) => {
  let left = 2;
  for (const stdio of ['ignore', 'inherit']) {
    const child = cp.spawn('true', [], { stdio });
    assert.strictEqual(child.stdout, null);
    assert.strictEqual(child.stderr, null);
    child.on('close', (code) => { assert.strictEqual(code, 0); if (--left === 0) done(); });
  }
});

step('fork starts node, found on the PATH, with the module and its arguments', (done) => {
  const script = '/tmp/plim-fork-' + process.pid + '.js';
  fs.writeFileSync(script, 'console.log(JSON.stringify(process.argv.slice(2)))');
  const child = cp.fork(script, ['a b', 'c']);
  assert.deepStrictEqual([child.spawnfile, child.spawnargs], ['node', ['node', script, 'a b', 'c']]);
  let out = '';
  child.stdout.on('data', (d) => { out += String(d); });
  child.on('close', (code) => {
    fs.unlinkSync(script);
    assert.deepStrictEqual([code, out], [0, '["a b","c"]\n']);
    done();
  });
});

step('the exported ChildProcess is a placeholder', (done) => {
  assert.strictEqual(cp.ChildProcess(), null);
  assert.strictEqual(cp.spawn(), null);
  assert.strictEqual(cp.spawn(''), null);
  assert.strictEqual(cp.exec(), null);
  done();
});

next();
