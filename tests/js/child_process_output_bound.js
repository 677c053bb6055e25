// oracle: node
// A child that writes faster than its busy script takes the output is held back by its
// pipe: the host does not read its output into memory while the script is busy, and every
// byte still arrives, in order, before 'close' ('exit' comes when the child ends, which may
// be before its last output is read). The child writes 64 MiB of seeded random bytes and
// reports their SHA-256 on stderr.
const cp = require('child_process');
const crypto = require('crypto');
const fs = require('fs');

const total = 64 * 1048576;
const writer = `
import hashlib, random, sys
r = random.Random(72)
h = hashlib.sha256()
out = sys.stdout.buffer
for _ in range(${total / 65536}):
    chunk = r.randbytes(65536)
    h.update(chunk)
    out.write(chunk)
out.flush()
sys.stderr.write(h.hexdigest())
`;
const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;
const written = (pid) => Number(/wchar:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
// The child waits in write(1, ...): the pipe to this process is full.
const blockedWriting = (pid) => fs.readFileSync(`/proc/${pid}/syscall`, 'utf8').startsWith('1 0x1 ');
// This process's stdout reader of the child, when it has one, waits on a lock (futex)
// rather than reading: it holds back. (Node.js reads on the script's own thread, which is
// busy here, so nothing of it reads either.)
function readerHoldsBack() {
  for (const task of fs.readdirSync('/proc/self/task')) {
    let name;
    try {
      name = fs.readFileSync(`/proc/self/task/${task}/comm`, 'utf8').trim();
    } catch (e) {
      continue;
    }
    if (name === 'child-stdout') return fs.readFileSync(`/proc/self/task/${task}/syscall`, 'utf8').startsWith('202 ');
  }
  return true;
}

const before = rssMiB();
const child = cp.spawn('python3', ['-c', writer]);
const hash = crypto.createHash('sha256');
let received = 0;
let closed = false;
let dataAfterClose = false;
let digest = '';
child.stdout.on('data', (chunk) => {
  if (closed) dataAfterClose = true;
  received += chunk.length;
  hash.update(chunk);
});
child.stderr.on('data', (chunk) => { digest += chunk; });

// Busy: the script takes nothing until the child stands still in its write with nothing
// reading its pipe (or, without the bound, until it has written more than the bound allows).
let last = 0;
for (let still = 0; still < 3;) {
  try {
    last = written(child.pid);
    if (last >= 8 * 1048576) break;
    still = blockedWriting(child.pid) && readerHoldsBack() ? still + 1 : 0;
  } catch (e) {
    break;  // the child has ended
  }
}
const grown = rssMiB() - before;
console.log('held back while busy', last < 8 * 1048576, 'memory within 32 MiB', grown < 32);

child.on('close', (code) => {
  closed = true;
  console.log('close', code, 'bytes', received === total, 'in order', hash.digest('hex') === digest);
  setImmediate(() => console.log('data after close', dataAfterClose));
});
