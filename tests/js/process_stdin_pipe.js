// oracle: node
// A script reading its stdin from a pipe keeps its timers while the pipe is open and
// silent: run as a child per way of reading, whose stdin this script holds open. The child
// starts reading, then arms a timer; this script writes nothing until the timer's line
// came, then sends a line and, once that is echoed, ends the pipe (but for the child that
// pauses, which must end on its own); the bulk child gets a million bytes at once. A loop blocked on stdin never fires the timer, so the
// child would print nothing and the test would hang.
'use strict';
const cp = require('child_process');

const script = process.argv[1];
const mode = process.argv[2];

function child() {
  const stdin = process.stdin;
  stdin.setEncoding('utf8');
  const got = (text) => process.stdout.write(`data ${JSON.stringify(text)}\n`);
  if (mode === 'data') stdin.on('data', got);
  if (mode === 'readable') {
    stdin.on('readable', () => {
      let text;
      while ((text = stdin.read()) !== null) got(text);
    });
  }
  // Many reads' worth of input, taken with read(): every chunk comes, then the end.
  if (mode === 'readable-bulk') {
    let length = 0;
    stdin.on('readable', () => {
      let text;
      while ((text = stdin.read()) !== null) length += text.length;
    });
    stdin.on('end', () => console.log('read', length));
  }
  // Paused once its data is taken, stdin no longer holds the process: the child ends
  // while this script still holds the pipe open.
  if (mode === 'pause') {
    stdin.on('data', (text) => {
      got(text);
      setImmediate(() => stdin.pause());
    });
  }
  if (mode === 'iterator') {
    (async () => {
      for await (const text of stdin) got(text);
    })();
  }
  stdin.on('end', () => console.log('end'));
  setTimeout(() => console.log('timer'), 20);
}

function run(name) {
  return new Promise((resolve) => {
    const c = cp.spawn(process.execPath, [script, name]);
    let out = '';
    let sent = false;
    c.stdout.on('data', (d) => {
      out += d;
      if (!sent && out.includes('timer\n')) {
        sent = true;
        if (name === 'readable-bulk') c.stdin.end('x'.repeat(1000000));
        else c.stdin.write('ping\n');
      }
      if (out.includes('ping') && name !== 'pause') c.stdin.end();
    });
    c.on('close', (code) => {
      c.stdin.end();
      console.log(name, code, JSON.stringify(out));
      resolve();
    });
  });
}

if (mode) {
  child();
} else {
  (async () => {
    for (const name of ['data', 'readable', 'readable-bulk', 'iterator', 'pause']) await run(name);
  })();
}
