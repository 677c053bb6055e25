// What the large-body scripts share: the python3 peers and a memory watch over a transfer.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const path = require('path');

const total = 100 * 1024 * 1024;

// Starts large_body_peer.py; `lines` settles with its first `count` output lines as they
// come, `exited` once it ends.
function peer(args) {
  const child = cp.spawn('python3', [path.join(__dirname, 'large_body_peer.py'), ...args.map(String)]);
  child.stderr.on('data', (d) => process.stderr.write(d));
  let output = '';
  const waiting = [];
  child.stdout.on('data', (d) => {
    output += d;
    for (const wait of waiting.splice(0)) wait();
  });
  const exited = new Promise((resolve) => child.on('close', resolve));
  async function lines(count) {
    while (output.split('\n').length <= count) {
      if (child.exitCode !== null) break;
      await Promise.race([new Promise((resolve) => waiting.push(resolve)), exited]);
    }
    return output.split('\n').slice(0, count);
  }
  return { lines, exited };
}

// Runs `transfer` while sampling the process's memory: its result and the growth at the peak.
async function measured(transfer) {
  const before = process.memoryUsage().rss;
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, process.memoryUsage().rss); }, 50);
  try {
    const result = await transfer();
    return { result, grown: Math.max(peak, process.memoryUsage().rss) - before };
  } finally {
    clearInterval(sampler);
  }
}

// The unread bytes must wait in the network, not in this process. A sanitizer's allocator
// keeps freed memory in quarantine, so RSS says nothing there.
function checkGrowth(name, grown) {
  if (!process.env.PLIM_SANITIZED) {
    assert.ok(grown < 48 * 1024 * 1024, `${name}: the transfer grew the process by ${grown} bytes`);
  }
  console.log(`${name}: ${total} bytes, grew ${(grown / 1048576).toFixed(1)} MB`);
}

// Spends about a millisecond: a reader that keeps flowing but is slower than its peer.
function busy() {
  const until = Date.now() + 1;
  while (Date.now() < until);
}

module.exports = { total, peer, measured, checkGrowth, busy };
