// What the flood scripts share: a python3 peer, and a busy wait that ends once this process
// stopped reading the connection or has read everything the peer sent.
'use strict';
const cp = require('child_process');
const fs = require('fs');

const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;

// What every peer runs first: imports, and `finish(s)`, which the peer calls once it has sent
// everything on s. A sendall returns once its bytes are queued on the peer's side, not once
// they reached ours, and a peer that already waited in select with bytes still on their way
// could pass for one whose bytes this process had read: so finish first waits until the
// kernel holds none of them unacknowledged, then waits in select until s is readable.
const peerPrelude = `import socket, select, hashlib, base64, random, sys, fcntl, termios, struct
def finish(s):
    p = select.poll()
    while struct.unpack('i', fcntl.ioctl(s, termios.TIOCOUTQ, bytes(4)))[0] > 0: p.poll(1)
    select.select([s], [], [])
`;

// A python3 peer running `code` after peerPrelude.
function startPeer(code) {
  const peer = cp.spawn('python3', ['-c', `${peerPrelude}${code}`]);
  peer.stderr.on('data', (d) => process.stderr.write(d));
  return peer;
}

// The peer has ended, or waits in finish's select: everything it sent has reached us.
function peerDone(peer) {
  try {
    const call = fs.readFileSync(`/proc/${peer.pid}/syscall`, 'utf8').split(' ')[0];
    return call === '23' || call === '270';
  } catch (e) {
    return true;
  }
}

// The kernel's count of bytes this process has not read from its end of the connection whose
// local (`side` 'server') or remote ('client') end is 127.0.0.1:`port`, or null where a look
// did not find the connection. The tables list every socket of the machine's network
// namespace, thousands while other tests run, so one pattern finds the line rather than a
// split of every line: a look stays cheap whatever else is connected. The kernel writes the
// tables a page per read and resumes each read by position, so a socket can be left out of a
// look where others came and went meanwhile: a look that misses it says nothing.
function unreadBytes(port, side) {
  const end = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const any = '[0-9A-F]+:[0-9A-F]{4}';
  const [local, remote] = side === 'server' ? [end, any] : [any, end];
  // sl: local:port remote:port st(01, established) tx_queue:rx_queue
  const line = new RegExp(`^ *\\d+: ${local} ${remote} 01 [0-9A-F]{8}:([0-9A-F]{8})`, 'm');
  const found = line.exec(fs.readFileSync('/proc/net/tcp', 'latin1'));
  return found ? parseInt(found[1], 16) : null;
}

// Judges one look at the connection after another (its unread count, null for a miss):
// false once nothing waits unread and the peer is done, true once the count has not fallen
// over a hundred looks in a row, undefined until then. Misses are skipped; a connection
// missing from a thousand looks in a row is gone, and reads as none unread.
function heldBackJudge(peer) {
  let last = 0;
  let still = 0;
  let missed = 0;
  return (unread) => {
    if (unread === null && ++missed < 1000) return undefined;
    missed = 0;
    if (!unread && peerDone(peer)) return false;
    still = unread > 0 && unread >= last ? still + 1 : 0;
    last = unread;
    return still >= 100 ? true : undefined;
  };
}

// Busy: takes nothing until this process stops reading the connection (bytes wait unread on
// its side, their count never falling over many looks in a row) or has read everything the
// peer sent (none wait, and the peer is done). True in the first case: the host held the
// peer back.
function busyUntilPeerWaits(peer, port, side) {
  const judge = heldBackJudge(peer);
  for (;;) {
    const held = judge(unreadBytes(port, side));
    if (held !== undefined) return held;
  }
}

// As busyUntilPeerWaits, one look per loop turn, so the script goes on serving meanwhile;
// settles true once this process stopped reading (and `quiet`, asked at every look, held
// each time), false once it read everything.
function whenPeerWaits(peer, port, side, quiet = () => true) {
  return new Promise((resolve) => {
    let judge = heldBackJudge(peer);
    let calm = 0;
    const look = () => {
      // The kernel's table is costly to read: not while the script is still at work.
      if (!quiet()) {
        calm = 0;
        judge = heldBackJudge(peer);
        return setImmediate(look);
      }
      if (++calm < 20) return setImmediate(look);
      const held = judge(unreadBytes(port, side));
      if (held !== undefined) return resolve(held);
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
