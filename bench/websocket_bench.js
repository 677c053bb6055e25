// The client side of websocket_bench, run under script-runner and under
// `node --experimental-websocket`: echo messages per second at 100 bytes and MB/s at 1 MiB
// over one connection, after the threads and resident memory that 100 open clients add.
// Prints "<name> <figure>" lines. Arguments: the echo server's port.
const fs = require('fs');
const port = process.argv[2];
const url = `ws://127.0.0.1:${port}/`;

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => resolve(ws);
    ws.onerror = (e) => reject(e.error || new Error('error'));
  });
}

// Keeps `window` messages in flight for `ms` milliseconds; answers messages per second.
function echo(ws, size, window, ms) {
  const payload = new Uint8Array(size);
  return new Promise((resolve) => {
    let received = 0;
    let sending = true;
    const started = Date.now();
    ws.onmessage = () => {
      ++received;
      if (sending && Date.now() - started >= ms) sending = false;
      if (sending) ws.send(payload);
      else if (--window === 0) resolve(received / ((Date.now() - started) / 1000));
    };
    for (let i = 0; i < window; i++) ws.send(payload);
  });
}

function status(name) {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(name + ':'));
  return Number(line.split(/\s+/)[1]);
}

(async () => {
  // Clients first: the large messages below leave freed memory that would hide their cost.
  const threadsBefore = status('Threads');
  const rssBefore = status('VmRSS');
  const clients = await Promise.all(Array.from({ length: 100 }, open));
  console.log(`threads_added_100_clients ${status('Threads') - threadsBefore}`);
  console.log(`rss_kb_added_100_clients ${status('VmRSS') - rssBefore}`);
  for (const c of clients) c.close();
  const ws = await open();
  await echo(ws, 100, 16, 300);  // warm-up
  console.log(`small_msgs_per_s ${(await echo(ws, 100, 16, 2000)).toFixed(0)}`);
  const perSecond = await echo(ws, 1 << 20, 4, 2000);
  console.log(`large_mb_per_s ${(perSecond * (1 << 20) / 1e6).toFixed(1)}`);
  ws.close();
})();
