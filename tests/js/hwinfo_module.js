// runner-options: --host-modules
// The hwinfo module of the live machine, in the main context and in a worker: every
// export answers in its key order; arguments are ignored; a worker's first status sample
// is unknown even after the main context sampled (samples are per thread).
const assert = require('assert');
const { Worker } = require('worker_threads');

const keyOrders = {
  all: 'os,cpus,gpus,memory,disks,networks,mainboard,batteries',
  os: 'name,version,kernel,is32bit,is64bit,isBigEndian,isLittleEndian',
  cpu: 'id,modelName,vendor,l1CacheBytes,l2CacheBytes,l3CacheBytes,numPhysicalCores,numLogicalCores,' +
       'maxClockSpeedMHz,regularClockSpeedMHz,currentClockSpeedMHz,currentUtilisation,threadUtilisation,flags',
  memory: 'totalBytes,freeBytes,availableBytes,modules',
  disk: 'vendor,model,serialNumber,sizeBytes,freeBytes,volumes,id,mediaType,busType',
  network: 'interfaceIndex,description,mac,ip4,ip6,speed,networkType',
  mainboard: 'vendor,name,version,serialNumber,model,manufacturer,systemFamily',
  status: 'sampledAtMs,cpuUsagePct,thermalState,lowPowerMode',
};

// Shared with the worker as text: checks one context's view and returns its first status.
function check(hw, assert, keyOrders) {
  const first = hw.systemStatus();
  const all = hw.all(1, 'x');
  assert.strictEqual(Object.keys(all).join(), keyOrders.all);
  assert.strictEqual(Object.keys(all.os).join(), keyOrders.os);
  assert.strictEqual(Object.keys(all.memory).join(), keyOrders.memory);
  assert.strictEqual(Object.keys(all.mainboard).join(), keyOrders.mainboard);
  assert.strictEqual(Object.keys(first).join(), keyOrders.status);
  for (const cpu of all.cpus) {
    assert.strictEqual(Object.keys(cpu).join(), keyOrders.cpu);
    assert.strictEqual(cpu.currentClockSpeedMHz.length, cpu.threadUtilisation.length);
  }
  for (const disk of hw.disks()) assert.strictEqual(Object.keys(disk).join(), keyOrders.disk);
  for (const network of hw.networks()) assert.strictEqual(Object.keys(network).join(), keyOrders.network);
  for (const list of ['cpus', 'gpus', 'disks', 'networks', 'batteries']) assert.ok(Array.isArray(all[list]), list);
  // Whatever adapters the machine has: the same list however it is asked for.
  assert.strictEqual(hw.gpus().length, all.gpus.length);
  assert.ok(Array.isArray(hw.gpuTelemetry()));
  assert.ok(all.memory.totalBytes > 0);
  assert.strictEqual(typeof hw.memoryBasic().totalBytes, 'number');
  assert.strictEqual(hw.memoryBasic().freeBytes, 0);
  for (const disk of hw.disksBasic()) assert.deepStrictEqual([disk.volumes, disk.freeBytes], [[], -1]);
  assert.strictEqual(hw.cpusBasic().length, all.cpus.length);
  assert.ok(Array.isArray(hw.batteries()));
  assert.strictEqual(typeof hw.mainboard.call(null, {}).vendor, 'string');
  assert.ok(Number.isInteger(first.sampledAtMs) && Math.abs(first.sampledAtMs - Date.now()) < 60000);
  return first;
}

let finished = false;
process.on('exit', () => {
  if (!finished) {
    console.error('hwinfo test did not finish');
    process.exitCode = 1;
  }
});

(async () => {
  const hw = await import('hwinfo');
  const first = check(hw, assert, keyOrders);
  assert.strictEqual(first.cpuUsagePct, null);
  await new Promise((resolve) => setTimeout(resolve, 50));
  const second = hw.systemStatus();
  assert.ok(second.cpuUsagePct === null || (second.cpuUsagePct >= 0 && second.cpuUsagePct <= 100));
  assert.strictEqual(second.thermalState, null);
  assert.strictEqual(second.lowPowerMode, null);

  const source = `
    const { parentPort, workerData } = require('worker_threads');
    const assert = require('assert');
    // Kept alive until the import has settled.
    const alive = setInterval(() => {}, 1000);
    import('hwinfo').then((hw) => {
      const check = ${check.toString()};
      const first = check(hw, assert, workerData);
      parentPort.postMessage({ firstUsage: first.cpuUsagePct });
      clearInterval(alive);
    });`;
  const worker = new Worker(source, { eval: true, workerData: keyOrders });
  // Both listeners from the start: the exit can follow the message within one turn.
  const exited = new Promise((resolve) => worker.on('exit', resolve));
  const reply = await new Promise((resolve, reject) => {
    worker.on('message', resolve);
    worker.on('error', reject);
  });
  assert.deepStrictEqual(reply, { firstUsage: null });
  assert.strictEqual(await exited, 0);
  finished = true;
  console.log('hwinfo ok');
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
