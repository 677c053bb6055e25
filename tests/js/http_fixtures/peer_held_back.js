// What the flood scripts share: a python3 peer, and a busy wait that ends once this process
// stopped reading the connection or has read everything the peer sent.
'use strict';
const cp = require('child_process');
const fs = require('fs');

const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;

// A python3 peer running `code` (socket, select, hashlib, base64, random and sys imported).
function startPeer(code) {
  const peer = cp.spawn('python3', ['-c', `import socket, select, hashlib, base64, random, sys\n${code}`]);
  peer.stderr.on('data', (d) => process.stderr.write(d));
  return peer;
}

// The peer has ended, or waits in the select it makes once it sent everything.
function peerDone(peer) {
  try {
    const call = fs.readFileSync(`/proc/${peer.pid}/syscall`, 'utf8').split(' ')[0];
    return call === '23' || call === '270';
  } catch (e) {
    return true;
  }
}

// The kernel's count of bytes this process has not read from its end of the connection whose
// local (`side` 'server') or remote ('client') port is `port`. The tables list every socket of
// the machine's network namespace, thousands while other tests run, so one pattern finds the
// line rather than a split of every line: a look stays cheap whatever else is connected.
function unreadBytes(port, side) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const local = side === 'server' ? hex : '[0-9A-F]{4}';
  const remote = side === 'server' ? '[0-9A-F]{4}' : hex;
  // sl: local:port remote:port st(01, established) tx_queue:rx_queue
  const line = new RegExp(`^ *\\d+: [0-9A-F]+:${local} [0-9A-F]+:${remote} 01 [0-9A-F]{8}:([0-9A-F]{8})`, 'm');
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    const found = line.exec(fs.readFileSync(file, 'latin1'));
    if (found) return parseInt(found[1], 16);
  }
  return 0;
}

// Busy: takes nothing until this process stops reading the connection (bytes wait unread on
// its side, their count never falling over many looks in a row) or has read everything the
// peer sent (none wait, and the peer is done). True in the first case: the host held the
// peer back.
function busyUntilPeerWaits(peer, port, side) {
  let last = 0;
  for (let still = 0; still < 100;) {
    const unread = unreadBytes(port, side);
    if (unread === 0 && peerDone(peer)) return false;
    still = unread > 0 && unread >= last ? still + 1 : 0;
    last = unread;
  }
  return true;
}

// As busyUntilPeerWaits, one look per loop turn, so the script goes on serving meanwhile;
// settles true once this process stopped reading (and `quiet`, asked at every look, held
// each time), false once it read everything.
function whenPeerWaits(peer, port, side, quiet = () => true) {
  return new Promise((resolve) => {
    let last = 0;
    let still = 0;
    let calm = 0;
    const look = () => {
      // The kernel's table is costly to read: not while the script is still at work.
      if (!quiet()) {
        calm = still = 0;
        return setImmediate(look);
      }
      if (++calm < 20) return setImmediate(look);
      const unread = unreadBytes(port, side);
      if (unread === 0 && peerDone(peer)) return resolve(false);
      still = unread > 0 && unread >= last ? still + 1 : 0;
      last = unread;
      if (still >= 100) return resolve(true);
      setImmediate(look);
    };
    look();
  });
}

// Runs each [name, run] case in turn: `run(done)` ends with done(held, whole), `held` null for
// a case with no peer to hold back; prints one line per case.
async function runCases(cases) {
  for (const [name, run] of cases) {
    const [held, whole] = await new Promise((resolve) => run((h, w) => resolve([h, w])));
    console.log(name, ...(held === null ? [] : ['| held back', held]), '| every byte in order', whole);
  }
}

module.exports = { rssMiB, startPeer, busyUntilPeerWaits, whenPeerWaits, runCases };
