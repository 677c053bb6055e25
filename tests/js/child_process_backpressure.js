// oracle: node
// Pipes to and from a child hold back the faster side instead of piling up in the host.
// stdin: a child that does not read yet makes write() answer false past the high-water
// mark, and 'drain' comes once the pipe took the backlog. Output: a stream whose
// 'data' listener comes late loses nothing; the child waits in its write meanwhile, so
// what it does after its output (a line on its other stream) comes after the listener.
'use strict';
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cp-backpressure-'));
const chunk = Buffer.alloc(65536, 97);

// The child waits until this script opens the named pipe `gate`, then counts its input.
function slowReader(done) {
  const gate = path.join(dir, 'gate');
  cp.execFileSync('mkfifo', [gate]);
  const c = cp.spawn('sh', ['-c', 'read go < "$0"; wc -c', gate]);
  let out = '';
  c.stdout.on('data', (d) => { out += d; });
  // The pipe takes a few chunks (how many is the kernel's); past that the bytes wait in
  // the host, and write() says so long before they reach a MiB.
  let writes = 0;
  for (let ok = true; ok && writes < 64;) {
    ok = c.stdin.write(chunk);
    writes++;
  }
  console.log('stdin: false before a MiB', writes < 16, 'mark', c.stdin.writableHighWaterMark);
  c.stdin.once('drain', () => {
    console.log('stdin: drain with nothing left', c.stdin.writableLength === 0);
    c.stdin.end(chunk);
  });
  fs.writeFileSync(gate, 'go\n');
  c.on('close', (code) => {
    console.log('stdin: child counted every byte', Number(out) === (writes + 1) * 65536, 'code', code);
    done();
  });
}

// The child writes 4 MiB to one stream, then a line to the other.
const writer = `
import sys
out = sys.stdout.buffer if sys.argv[1] == 'stdout' else sys.stderr.buffer
other = sys.stderr if sys.argv[1] == 'stdout' else sys.stdout
for _ in range(64):
    out.write(b'x' * 65536)
out.flush()
other.write('after\\n')
other.flush()
`;
const blockedWriting = (pid, fd) => fs.readFileSync(`/proc/${pid}/syscall`, 'utf8').startsWith(`1 0x${fd} `);

function lateListener(name, done) {
  const c = cp.spawn('python3', ['-c', writer, name]);
  const late = name === 'stdout' ? c.stdout : c.stderr;
  const other = name === 'stdout' ? c.stderr : c.stdout;
  let listening = false;
  let received = 0;
  let order = '';
  other.on('data', () => { order = `other stream wrote with the listener there: ${listening}`; });
  // The listener comes once the child stands still in its write: nothing reads the pipe.
  const wait = () => {
    let blocked = false;
    try {
      blocked = blockedWriting(c.pid, name === 'stdout' ? 1 : 2);
    } catch (e) {
      blocked = true;  // the child has ended: it was never held
    }
    if (!blocked) {
      setTimeout(wait, 5);
      return;
    }
    listening = true;
    late.on('data', (d) => { received += d.length; });
  };
  wait();
  c.on('close', (code) => {
    console.log(`${name}: late listener got`, received, 'of', 64 * 65536, 'code', code, order);
    done();
  });
}

// A child held by output nobody reads is still ended by kill(), and its exit and close
// come although its stream was never read.
function killedWhileHeld(done) {
  const c = cp.spawn('python3', ['-c', writer, 'stderr']);
  const seen = [];
  c.on('exit', () => seen.push('exit'));
  const wait = () => {
    if (!blockedWriting(c.pid, 2)) {
      setTimeout(wait, 5);
      return;
    }
    c.kill('SIGKILL');
  };
  wait();
  c.on('close', () => {
    seen.push('close');
    console.log('unread stderr, killed:', seen.join(' '));
    done();
  });
}

slowReader(() => lateListener('stdout', () => lateListener('stderr', () => killedWhileHeld(() => {
  fs.rmSync(dir, { recursive: true, force: true });
}))));
