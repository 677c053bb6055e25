// oracle: node
// terminate() while a worker is inside a blocking native call: the call may finish, but
// no statement after it runs. Each worker blocks reading a FIFO that this script holds:
// its open for writing completes only once the worker has opened the FIFO for reading,
// so terminate() is called while the worker waits in the call, then the data is written.
const { Worker } = require('worker_threads');
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'terminate-blocking-'));
const rows = [
  ['readFileSync', "fs.readFileSync(workerData.fifo, 'utf8')"],
  ['execFileSync', "require('child_process').execFileSync('cat', [workerData.fifo], { encoding: 'utf8' })"],
  ['spawnSync', "require('child_process').spawnSync('cat', [workerData.fifo]).stdout"],
];

function run([name, call], index) {
  const fifo = path.join(dir, `fifo${index}`);
  const marker = path.join(dir, `marker${index}`);
  cp.execFileSync('mkfifo', [fifo]);
  const source = `
    const fs = require('fs');
    const { parentPort, workerData } = require('worker_threads');
    const got = ${call};
    fs.writeFileSync(workerData.marker, String(got));
    parentPort.postMessage('after the call');
    for (;;) {}`;
  const worker = new Worker(source, { eval: true, workerData: { fifo, marker } });
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  return new Promise((resolve) => {
    fs.open(fifo, 'w', (error, fd) => {
      if (error) throw error;
      worker.terminate();
      cp.execFileSync('sh', ['-c', 'printf data > "$0"', fifo]);
      fs.closeSync(fd);
    });
    worker.on('exit', (code) => {
      console.log(name, 'exit', code, 'messages', JSON.stringify(messages), 'marker', fs.existsSync(marker));
      resolve();
    });
  });
}

(async () => {
  for (let i = 0; i < rows.length; i++) await run(rows[i], i);
  fs.rmSync(dir, { recursive: true, force: true });
})();
