// runner-options: --host-modules
// The system monitor of the live machine against the usual tools. Each check waits for a
// pass published after its setup (polled under a generous cap; no duration is asserted).
'use strict';
const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const sh = (command) => String(cp.execSync(command)).trim();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const sm = await import('system_monitor');
  const first = sm.snapshot(1, 'ignored');
  assert.deepStrictEqual(Object.keys(first),
    ['cpu', 'mem', 'disks', 'net', 'processes', 'gpu', 'battery', 'uptimeSeconds', 'timestampMs', 'sampleIntervalMs']);
  assert.strictEqual(Object.keys(first.cpu).join(),
    'totalPct,userPct,systemPct,idlePct,iowaitPct,temperatureC,frequencyMHz,loadAvg0,loadAvg1,loadAvg2,corePct');
  assert.strictEqual(Object.keys(first.battery).join(), 'present,percent,charging,acLine,secondsRemaining');
  assert.strictEqual(sm.setSampleInterval(100), null);

  // The first pass published after `since` (a monotonic millisecond figure).
  async function passAfter(since) {
    for (let i = 0; i < 600; ++i) {
      const s = sm.snapshot();
      if (s.timestampMs > since) return s;
      await sleep(50);
    }
    throw new Error('no pass published after ' + since);
  }
  let s = await passAfter(0);
  const firstPass = s;
  s = await passAfter(s.timestampMs);

  // Processors: one entry per online processor; figures within their ranges.
  assert.strictEqual(s.cpu.corePct.length, Number(sh('getconf _NPROCESSORS_ONLN')));
  for (const pct of [s.cpu.totalPct, s.cpu.idlePct, ...s.cpu.corePct]) assert.ok(pct >= 0 && pct <= 100, String(pct));
  assert.strictEqual(s.cpu.temperatureC, -1);
  assert.strictEqual(s.cpu.iowaitPct, 0);
  assert.ok(s.sampleIntervalMs >= 100, String(s.sampleIntervalMs));
  assert.ok(s.timestampMs > firstPass.timestampMs);

  // Load averages are the kernel's: a pass that read them wholly between two equal readings
  // of /proc/loadavg reports those. The pass after the one in progress at the first reading
  // starts after it; where the kernel moved the figures in between, the measure is taken again.
  const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number);
  for (let attempt = 0; ; ++attempt) {
    const loadBefore = loadavg();
    s = await passAfter(sm.snapshot().timestampMs);
    s = await passAfter(s.timestampMs);
    const loadAfter = loadavg();
    if (loadBefore.join() !== loadAfter.join() && attempt < 20) continue;
    const loads = [s.cpu.loadAvg0, s.cpu.loadAvg1, s.cpu.loadAvg2];
    assert.ok(loadBefore.every((v, i) => Math.abs(v - loads[i]) < 0.005), `${loads} vs ${loadBefore} / ${loadAfter}`);
    break;
  }

  // Uptime against /proc/uptime.
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  assert.ok(Math.abs(uptime - s.uptimeSeconds) < 30, `${s.uptimeSeconds} vs ${uptime}`);

  // Memory and swap against free -b (total and swap total are fixed; the rest moves).
  const free = sh('free -b').split('\n').map((line) => line.split(/\s+/));
  const memRow = free.find((row) => row[0] === 'Mem:');
  const swapRow = free.find((row) => row[0] === 'Swap:');
  assert.strictEqual(s.mem.totalBytes, Number(memRow[1]));
  assert.strictEqual(s.mem.usedBytes, s.mem.totalBytes - s.mem.availableBytes);
  assert.ok(Math.abs(s.mem.availableBytes - Number(memRow[6])) < 512 * 1024 * 1024, `${s.mem.availableBytes} vs ${memRow[6]}`);
  assert.strictEqual(s.mem.swapTotalBytes, Number(swapRow[1]));
  assert.ok(s.mem.swapUsedBytes >= 0 && s.mem.swapUsedBytes <= s.mem.swapTotalBytes);

  // No power supply: the no-battery values.
  const supplies = fs.existsSync('/sys/class/power_supply') ? fs.readdirSync('/sys/class/power_supply') : [];
  if (supplies.length === 0) {
    assert.deepStrictEqual(s.battery, { present: false, percent: -1, charging: false, acLine: false, secondsRemaining: -1 });
  }

  // "/" with the totals df gives.
  const root = s.disks.find((d) => d.name === '/');
  if (root) {
    const [, blocks, , available] = sh('df -B1 --output=source,size,used,avail /').split('\n')[1].split(/\s+/);
    assert.strictEqual(root.totalBytes, Number(blocks));
    assert.ok(Math.abs(root.usedBytes - (Number(blocks) - Number(available))) < 256 * 1024 * 1024);
  } else {
    console.log('skipped: "/" is not a block device here');
  }
  const names = s.disks.map((d) => d.name);
  assert.deepStrictEqual(names, [...names].sort());

  // 64 MiB written past the page cache show as write throughput on their mount.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monitor-'));
  const mount = s.disks.map((d) => d.name).filter((name) => dir === name || dir.startsWith(name === '/' ? '/' : name + '/'))
    .sort((a, b) => b.length - a.length)[0];
  if (mount) {
    // Every pass is read while dd runs: the module keeps only the latest, so a script blocked
    // for the whole write would miss the passes that saw it on a slow disk.
    let last = (await passAfter(s.timestampMs)).timestampMs;
    const dd = cp.spawn('dd', ['if=/dev/zero', `of=${dir}/blob`, 'bs=1M', 'count=64', 'oflag=direct'], { stdio: 'ignore' });
    let status = null;
    dd.on('exit', (code) => { status = code; });
    let written = 0;
    let passesAfterExit = 0;
    for (let i = 0; i < 600 && passesAfterExit < 3 && written < 32 * 1024 * 1024; ++i) {
      const pass = await passAfter(last);
      last = pass.timestampMs;
      const disk = pass.disks.find((d) => d.name === mount);
      written += disk.writeBytesPerSec * pass.sampleIntervalMs / 1000;
      if (status !== null) ++passesAfterExit;
    }
    while (status === null) await sleep(20);
    if (status === 0) assert.ok(written >= 32 * 1024 * 1024, `${written} bytes seen written on ${mount}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });

  // Busy children raise the processor share.
  const cpus = s.cpu.corePct.length;
  const busy = Math.min(cpus, 4);
  const children = Array.from({ length: busy }, () => cp.spawn('sh', ['-c', 'while :; do :; done']));
  await sleep(200);
  let peak = 0;
  let since = sm.snapshot().timestampMs;
  for (let i = 0; i < 10 && peak < 50 * busy / cpus; ++i) {
    const pass = await passAfter(since);
    since = pass.timestampMs;
    peak = Math.max(peak, pass.cpu.totalPct);
  }
  for (const child of children) child.kill('SIGKILL');
  assert.ok(peak >= 50 * busy / cpus, `totalPct ${peak} with ${busy} busy of ${cpus}`);

  // Processes: none until enabled; a sleeping child as ps shows it.
  assert.deepStrictEqual(sm.snapshot().processes, []);
  const sleeper = cp.spawn('sleep', ['30']);
  sm.setProcessesEnabled(true);
  let row;
  since = sm.snapshot().timestampMs;
  for (let i = 0; i < 20 && !row; ++i) {
    const pass = await passAfter(since);
    since = pass.timestampMs;
    row = pass.processes.find((p) => p.pid === sleeper.pid);
    if (pass.processes.length) {
      assert.ok(pass.processes.every((p) => p.state === 'R' && p.cmd === ''));
      for (let j = 1; j < pass.processes.length; ++j) assert.ok(pass.processes[j - 1].cpuPct >= pass.processes[j].cpuPct);
    }
  }
  assert.ok(row, 'sleep is listed');
  const [pid, ppid, user, nlwp, comm] = sh(`ps -o pid=,ppid=,user=,nlwp=,comm= -p ${sleeper.pid}`).split(/\s+/);
  assert.deepStrictEqual([row.pid, row.ppid, row.user, row.threads, row.name],
    [Number(pid), Number(ppid), user, Number(nlwp), comm]);
  assert.ok(row.memBytes >= 0);
  sleeper.kill('SIGKILL');
  sm.setProcessesEnabled(false);

  assert.strictEqual(typeof sm.gpuAvailable(), 'boolean');
}

main().then(() => console.log('ok'), (error) => {
  console.error(error);
  process.exit(1);
});
