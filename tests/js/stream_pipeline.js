// oracle: node
// pipeline moves data and reports the first error; finished reports completion and
// premature close.
const { Readable, Writable, PassThrough, pipeline, finished } = require('stream');
const out = [];

const collected = [];
pipeline(
  Readable.from(['a', 'b', 'c'], { objectMode: false }),
  new PassThrough(),
  new Writable({
    write(chunk, encoding, callback) {
      collected.push(String.fromCharCode(chunk[0]));
      callback();
    },
  }),
  (err) => {
    out.push(`pipeline done: ${err === undefined ? 'ok' : err.message} ${collected.join('')}`);
    failing();
  }
);

function failing() {
  const source = new Readable({ read() {} });
  const sink = new Writable({ write(c, e, cb) { cb(); } });
  pipeline(source, sink, (err) => {
    out.push(`pipeline error: ${err.message} source destroyed ${source.destroyed} sink destroyed ${sink.destroyed}`);
    premature();
  });
  source.destroy(new Error('broken source'));
}

function premature() {
  const r = new Readable({ read() {} });
  finished(r, (err) => {
    out.push(`finished: ${err.code}`);
    console.log(out.join('\n'));
  });
  r.destroy();
}
