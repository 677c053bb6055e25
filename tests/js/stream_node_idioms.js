// oracle: node
// Stream idioms of Node programs: a Transform with its own final still flushes and ends;
// unpipe() leaves the source paused with its data kept; finished() on a closed stream and
// on http messages that completed; no 'finish' for a stream destroyed before it.
const { Transform, Readable, Writable, pipeline, finished } = require('stream');
const http = require('http');

const rows = [];
const step = (run) => new Promise(run);

const transformFinal = () => step((resolve) => {
  const t = new Transform({
    transform(c, e, cb) { cb(null, c); },
    final(cb) { rows.push('transform final'); cb(); },
    flush(cb) { this.push('[tail]'); cb(); },
  });
  let got = '';
  pipeline(Readable.from(['a', 'b']), t, new Writable({ write(c, e, cb) { got += c; cb(); } }), (err) => {
    rows.push(`pipeline with final and flush: ${err ? err.code : 'ok'} ${got}`);
    resolve();
  });
});

const unpipeKeepsData = () => step((resolve) => {
  const src = Readable.from(['a', 'b', 'c']);
  src.pipe(new Writable({ write(c, e, cb) { cb(); } }));
  src.unpipe();
  rows.push(`flowing after unpipe: ${src.readableFlowing}`);
  setImmediate(() => {
    let got = '';
    src.pipe(new Writable({
      write(c, e, cb) { got += c; cb(); },
      final(cb) { rows.push(`next consumer got: ${got}`); cb(); resolve(); },
    }));
  });
});

// An endless source left without a destination stops being read; a spinning one would
// starve the immediate below for ever.
const unpipeEndless = () => step((resolve) => {
  const src = new Readable({ read() { this.push('x'); } });
  const sink = new Writable({ write(c, e, cb) { cb(); } });
  src.pipe(sink);
  src.unpipe(sink);
  setImmediate(() => {
    rows.push(`endless source after unpipe: the loop goes on, paused ${src.isPaused()}`);
    src.destroy();
    resolve();
  });
});

const finishedOnClosed = () => step((resolve) => {
  const w = new Writable({ write(c, e, cb) { cb(); } });
  w.destroy();
  w.on('close', () => finished(w, (err) => {
    rows.push(`finished(destroyed writable): ${err ? err.code : 'ok'}`);
    const r = new Readable({ read() {} });
    r.on('error', () => {});
    r.destroy(new Error('boom'));
    r.on('close', () => finished(r, (e) => {
      rows.push(`finished(errored readable): ${e ? e.message : 'ok'}`);
      resolve();
    }));
  }));
});

const finishedHttp = () => step((resolve) => {
  const results = {};
  let left = 4;
  const log = (name) => (err) => {
    results[name] = err ? err.code : 'ok';
    if (--left === 0) {
      for (const key of Object.keys(results).sort()) rows.push(`finished(${key}): ${results[key]}`);
      server.close(resolve);
    }
  };
  const server = http.createServer((req, res) => {
    finished(req, log('server request'));
    req.resume();
    finished(res, log('server response'));
    req.on('end', () => res.end('body'));
  }).listen(0, '127.0.0.1', () => {
    const creq = http.request({ host: '127.0.0.1', port: server.address().port, method: 'POST', agent: false }, (res) => {
      finished(res, log('client response'));
      res.resume();
    });
    finished(creq, log('client request'));
    creq.end('post body');
  });
});

const finishAfterDestroy = () => step((resolve) => {
  const a = new Writable({ write() {} });
  a.on('finish', () => rows.push('finish after end(); destroy()'));
  a.end();
  a.destroy();
  const b = new Writable({ write(c, e, cb) { cb(); }, final(cb) { queueMicrotask(cb); } });
  b.on('finish', () => rows.push('finish after destroy() inside final()'));
  b.end();
  b.destroy();
  let closes = 0;
  const closed = () => {
    if (++closes < 2) return;
    rows.push('destroyed before finishing: no finish');
    resolve();
  };
  a.on('close', closed);
  b.on('close', closed);
});

// writableNeedDrain: true once a write passed the mark, false once the stream is ending or
// destroyed, whatever it still holds.
const needDrainAfterEnd = () => new Promise((resolve) => {
  const make = () => new Writable({ highWaterMark: 1, write(chunk, encoding, callback) { setImmediate(callback); } });
  const ended = make();
  ended.write('ab');
  const before = ended.writableNeedDrain;
  ended.end();
  const destroyed = make();
  destroyed.write('ab');
  destroyed.destroy();
  rows.push(`needDrain: past the mark ${before}, after end ${ended.writableNeedDrain}, after destroy ${destroyed.writableNeedDrain}`);
  ended.on('finish', resolve);
});

(async () => {
  for (const run of [transformFinal, unpipeKeepsData, unpipeEndless, finishedOnClosed, finishedHttp,
    finishAfterDestroy, needDrainAfterEnd]) {
    await run();
  }
  console.log(rows.join('\n'));
})();
