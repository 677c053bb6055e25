// runner-options: --host-modules
// runner-timeout: 600
// Network rates and totals over a veth pair between two network namespaces this test makes:
// the runner runs again inside one of them while the other sends it traffic. Nothing but the
// test's own packets moves the counters: IPv6 is off on the pair, and each end knows the
// other's hardware address for good, so no ARP probe crosses it when an entry would go stale
// (it did, on a slow run, between a pass and the reading it was compared with). Skipped where
// namespaces cannot be made.
'use strict';
const assert = require('assert');
const cp = require('child_process');

const inner = process.env.MONITOR_NET_INNER ? JSON.parse(process.env.MONITOR_NET_INNER) : null;
const run = (args) => cp.spawnSync(args[0], args.slice(1));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function outer() {
  const id = process.pid;
  const names = { a: `mon-a-${id}`, b: `mon-b-${id}`, va: `mva${id}`.slice(0, 15), vb: `mvb${id}`.slice(0, 15) };
  const made = [];
  try {
    for (const ns of [names.a, names.b]) {
      if (run(['ip', 'netns', 'add', ns]).status !== 0) {
        console.log('skipped: cannot make a network namespace');
        process.exit(77);
      }
      made.push(ns);
      run(['ip', 'netns', 'exec', ns, 'sysctl', '-qw', 'net.ipv6.conf.all.disable_ipv6=1', 'net.ipv6.conf.default.disable_ipv6=1']);
    }
    const steps = [
      ['ip', 'link', 'add', names.va, 'netns', names.a, 'type', 'veth', 'peer', 'name', names.vb, 'netns', names.b],
      ['ip', '-n', names.a, 'addr', 'add', '10.213.0.1/24', 'dev', names.va],
      ['ip', '-n', names.b, 'addr', 'add', '10.213.0.2/24', 'dev', names.vb],
      ['ip', '-n', names.a, 'link', 'set', names.va, 'up'],
      ['ip', '-n', names.b, 'link', 'set', names.vb, 'up'],
    ];
    for (const step of steps) {
      const r = run(step);
      if (r.status !== 0) {
        console.log('skipped: cannot make a veth pair: ' + step.join(' ') + ': ' + r.stderr);
        process.exit(77);
      }
    }
    const mac = (ns, dev) => JSON.parse(String(run(['ip', '-n', ns, '-j', 'link', 'show', dev]).stdout))[0].address;
    for (const [ns, dev, peer, peerNs, peerDev] of [[names.a, names.va, '10.213.0.2', names.b, names.vb],
                                                   [names.b, names.vb, '10.213.0.1', names.a, names.va]]) {
      const r = run(['ip', '-n', ns, 'neigh', 'replace', peer, 'lladdr', mac(peerNs, peerDev), 'dev', dev,
                     'nud', 'permanent']);
      assert.strictEqual(r.status, 0, `permanent neighbour entry: ${r.stderr}`);
    }
    const child = cp.spawnSync('ip', ['netns', 'exec', names.a, process.execPath, '--host-modules', process.argv[1]],
      { env: { ...process.env, MONITOR_NET_INNER: JSON.stringify(names) }, timeout: 140000 });
    process.stdout.write(String(child.stdout));
    process.stderr.write(String(child.stderr));
    assert.strictEqual(child.status, 0, `the run inside the namespace failed (${child.signal || child.error || 'exit'})`);
  } finally {
    for (const ns of made) run(['ip', 'netns', 'del', ns]);
  }
}

async function innerRun(names) {
  let sm;
  async function passAfter(since) {
    for (let i = 0; i < 600; ++i) {
      const s = sm.snapshot();
      if (s.timestampMs > since) return s;
      await sleep(50);
    }
    throw new Error('no pass published after ' + since);
  }
  const counters = () => {
    const link = JSON.parse(String(cp.execFileSync('ip', ['-s', '-j', 'link', 'show', names.va])))[0];
    return { rx: link.stats64.rx.bytes, tx: link.stats64.tx.bytes };
  };
  // An echo service on this end, and a sender on the other that waits for each echo.
  const echo = cp.spawn('python3', ['-u', '-c', [
    'import socket', 's = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)', "s.bind(('10.213.0.1', 7007))",
    "print('bound')", 'while True:', '    data, peer = s.recvfrom(2048)', '    s.sendto(data, peer)'].join('\n')]);
  const ping = (count) => cp.spawn('ip', ['netns', 'exec', names.b, 'python3', '-c', [
    'import socket, sys, time', 's = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)', 's.settimeout(1)',
    `for i in range(${count}):`, "    s.sendto(b'x' * 1400, ('10.213.0.1', 7007))",
    '    try: s.recvfrom(2048)', '    except OSError: pass', '    time.sleep(0.003)'].join('\n')]);
  const finished = (child) => new Promise((resolve) => child.on('exit', resolve));

  process.on('exit', () => echo.kill('SIGKILL'));  // a failed check ends through process.exit
  await new Promise((resolve) => echo.stdout.once('data', resolve));  // bound
  // One exchange so the counters are not zero, then two passes: the totals start there.
  await finished(ping(1));
  // On a busy machine the echo can leave after the sender stopped waiting for it. The monitor
  // starts once it is out: its totals start at the first pass that finds the counters moved,
  // which must see the whole exchange.
  while (counters().tx < 1400) await sleep(50);
  sm = await import('system_monitor');
  sm.setSampleInterval(100);
  let s = await passAfter(0);
  s = await passAfter((await passAfter(s.timestampMs)).timestampMs);
  const base = counters();
  let adapter = s.net.find((n) => n.name === names.va);
  assert.ok(adapter, 'the veth end is listed');
  assert.deepStrictEqual([adapter.connected, adapter.physical, adapter.ip4], [true, false, '10.213.0.1']);
  assert.deepStrictEqual([adapter.rxTotalBytes, adapter.txTotalBytes], [0, 0]);

  const sender = ping(300);
  const done = finished(sender);
  let peakRx = 0;
  let peakTx = 0;
  let exited = false;
  done.then(() => { exited = true; });
  while (!exited) {
    s = await passAfter(s.timestampMs);
    adapter = s.net.find((n) => n.name === names.va);
    peakRx = Math.max(peakRx, adapter.rxBytesPerSec);
    peakTx = Math.max(peakTx, adapter.txBytesPerSec);
  }
  s = await passAfter((await passAfter(s.timestampMs)).timestampMs);
  const now = counters();
  adapter = s.net.find((n) => n.name === names.va);
  assert.ok(now.rx - base.rx >= 300 * 1400, `received ${now.rx - base.rx}`);
  assert.deepStrictEqual([adapter.rxTotalBytes, adapter.txTotalBytes], [now.rx - base.rx, now.tx - base.tx]);
  assert.ok(peakRx > 0 && peakTx > 0, `peak rates ${peakRx} ${peakTx}`);
  echo.kill('SIGKILL');
  console.log('ok');
}

if (inner) {
  innerRun(inner).catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  outer();
}
