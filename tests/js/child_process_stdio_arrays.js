// oracle: node
// Each entry of a "stdio" array applies to its own descriptor: a piped stream is an object
// carrying the child's output, an inherited one is null and writes straight to this
// process's own descriptor (for stdout, into this output), an ignored one is null and its
// output goes nowhere. The child writes a line to each of stdout and stderr, then copies
// its stdin to stdout: a piped stdin adds the line this script sends, the null device
// nothing.
'use strict';
const cp = require('child_process');

const rows = [
  ['pipe', 'pipe', 'inherit'],
  ['pipe', 'pipe', 'ignore'],
  ['pipe', 'inherit', 'pipe'],
  ['pipe', 'ignore', 'pipe'],
  ['ignore', 'pipe', 'pipe'],
  ['pipe', 'pipe'],
];
function run(stdio) {
  return new Promise((resolve) => {
    const name = JSON.stringify(stdio);
    const c = cp.spawn('sh', ['-c', 'echo out; echo err >&2; cat'], { stdio });
    const got = { stdout: '', stderr: '' };
    for (const stream of ['stdout', 'stderr']) {
      if (c[stream]) c[stream].on('data', (d) => { got[stream] += d; });
    }
    if (stdio[0] === 'pipe') c.stdin.end('in\n');
    c.on('close', (code) => {
      console.log(name, 'stdout', c.stdout === null ? 'null' : JSON.stringify(got.stdout),
        'stderr', c.stderr === null ? 'null' : JSON.stringify(got.stderr), 'code', code);
      resolve();
    });
  });
}

(async () => {
  for (const stdio of rows) await run(stdio);
})();
