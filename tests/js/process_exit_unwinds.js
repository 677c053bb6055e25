// oracle: node
// process.exit ends the job that calls it and everything the context had queued: run as
// a child for each place, the code after the call never writes the guarded file, no
// other callback prints, "exit" fires once with the code, and the code is the run's. An
// uncaught error or an unhandled rejection emits "exit" with 1 the same way.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const script = process.argv[1];
const place = process.argv[2];

function child(file) {
  process.on('exit', (code) => console.log(`exit ${code}`));
  const overwrite = () => {
    fs.writeFileSync(file, 'overwritten');
    console.log('after exit');
  };
  // Queued before the exit, each of a kind the loop would run next.
  const others = () => {
    setTimeout(() => console.log('timer ran'), 0);
    setImmediate(() => console.log('immediate ran'));
    process.nextTick(() => console.log('tick ran'));
    Promise.resolve().then(() => console.log('job ran'));
    fs.stat(file, () => console.log('fs callback ran'));
  };
  const places = {
    top() {
      others();
      try {
        process.exit(2);
      } catch (e) {
        console.log('caught', e.message);
      } finally {
        overwrite();
      }
      overwrite();
    },
    timer() {
      setTimeout(() => {
        others();
        process.exit(3);
        overwrite();
      }, 1);
      setTimeout(overwrite, 1);
    },
    fsCallback() {
      fs.readFile(file, 'utf8', (error, text) => {
        assert.strictEqual(text, 'kept');
        others();
        process.exit(4);
        overwrite();
      });
    },
    promiseJob() {
      Promise.resolve().then(() => {
        others();
        process.exit(5);
        overwrite();
      }).finally(overwrite);
      queueMicrotask(overwrite);
    },
    exitListener() {
      process.on('exit', () => {
        process.exit(6);
        overwrite();
      });
      process.exit(0);
    },
    uncaught() {
      setTimeout(() => {
        throw new Error('nobody catches this');
      }, 1);
    },
    rejection() {
      Promise.reject(new Error('nobody handles this'));
    },
  };
  places[place]();
}

function parent() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'exit-unwinds-'));
  const cases = [
    ['top', 2], ['timer', 3], ['fsCallback', 4], ['promiseJob', 5], ['exitListener', 6],
    ['uncaught', 1], ['rejection', 1],
  ];
  const run = () => {
    const c = cases.shift();
    if (!c) {
      fs.rmSync(dir, { recursive: true });
      return;
    }
    const [name, code] = c;
    const file = path.join(dir, name + '.txt');
    fs.writeFileSync(file, 'kept');
    cp.execFile(process.execPath, [script, name, file], (error, out) => {
      console.log(name, JSON.stringify(out), error ? error.code : 0, fs.readFileSync(file, 'utf8'));
      assert.strictEqual(out, name === 'exitListener' ? 'exit 0\n' : `exit ${code}\n`);
      assert.strictEqual(error && error.code, code);
      run();
    });
  };
  run();
}

if (place) {
  child(process.argv[3]);
} else {
  parent();
}
