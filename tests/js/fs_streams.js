// oracle: node
// File streams: event order, inclusive ranges, autoClose, appending and positioned writes, and a 10 MiB copy through pipe.
'use strict';
const fs = require('fs');
const os = require('os');
const crypto = require('crypto');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-streams-');
const at = (name) => root + '/' + name;
const finished = (stream, event = 'close') => new Promise((resolve) => stream.once(event, resolve));

// The events of a ReadStream in order, with the data joined.
async function readEvents(path, options) {
  const events = [];
  const stream = fs.createReadStream(path, options);
  for (const name of ['open', 'ready', 'end', 'close']) stream.on(name, () => events.push(name));
  stream.on('error', (e) => events.push('error ' + e.code));
  stream.on('data', (chunk) => events.push('data ' + (typeof chunk === 'string' ? 'string ' : '') + chunk));
  await finished(stream);
  return events.join(', ');
}

async function main() {
  fs.writeFileSync(at('letters'), 'abcdefg');
  console.log('whole:', await readEvents(at('letters')));
  console.log('start 2 end 4:', await readEvents(at('letters'), { start: 2, end: 4 }));
  console.log('encoding string:', await readEvents(at('letters'), 'utf8'));
  console.log('small chunks:', await readEvents(at('letters'), { highWaterMark: 3, encoding: 'latin1' }));
  console.log('missing:', await readEvents(at('missing')));

  // autoClose false: the descriptor outlives the end.
  const kept = fs.createReadStream(at('letters'), { autoClose: false });
  kept.resume();
  await finished(kept, 'end');
  const fd = kept.fd;
  console.log('kept after end:', kept.destroyed, fs.fstatSync(fd).size);
  fs.closeSync(fd);

  // Writes: appending, consecutive positions from `start`, finish then close.
  fs.writeFileSync(at('log'), 'one\n');
  const appender = fs.createWriteStream(at('log'), { flags: 'a' });
  const writeEvents = [];
  for (const name of ['open', 'ready', 'finish', 'close']) appender.on(name, () => writeEvents.push(name));
  appender.write('two\n');
  appender.end('three\n');
  await finished(appender);
  console.log('append:', JSON.stringify(fs.readFileSync(at('log'), 'utf8')), writeEvents.join(', '),
    appender.bytesWritten);
  fs.writeFileSync(at('grid'), '..........');
  const placed = fs.createWriteStream(at('grid'), { flags: 'r+', start: 3 });
  placed.write('ab');
  placed.end('cd');
  await finished(placed);
  console.log('start 3:', fs.readFileSync(at('grid'), 'utf8'));
  const failed = fs.createWriteStream(at('no/such/file'));
  const failedEvents = [];
  failed.on('error', (e) => failedEvents.push('error ' + e.code));
  failed.on('close', () => failedEvents.push('close'));
  failed.write('x', (err) => failedEvents.push('write callback ' + (err && err.code)));
  await finished(failed);
  await new Promise((resolve) => setTimeout(resolve, 20));
  console.log('open failed:', failedEvents.sort().join(', '));

  // A burst of writes behind the first in flight, some past a megabyte and some text in
  // another encoding, from a start offset: every byte lands in order and every callback
  // runs, in order, before 'finish'.
  fs.writeFileSync(at('burst'), '####');
  const burst = fs.createWriteStream(at('burst'), { flags: 'r+', start: 2 });
  const expected = [];
  const order = [];
  for (let i = 0; i < 3000; i++) {
    let chunk = String(i).padStart(5, '0') + ';';
    if (i % 1000 === 7) chunk = Buffer.alloc(1536 * 1024, String(i % 10));
    if (i % 1000 === 9) {
      burst.write(Buffer.from(chunk).toString('hex'), 'hex', () => order.push(i));
    } else {
      burst.write(chunk, () => order.push(i));
    }
    expected.push(Buffer.from(chunk));
  }
  burst.end(() => order.push('end'));
  burst.on('finish', () => order.push('finish'));
  await finished(burst);
  const want = Buffer.concat([Buffer.from('##'), ...expected]);
  const inOrder = order.slice(0, 3000).every((value, i) => value === i);
  console.log('burst:', fs.readFileSync(at('burst')).equals(want), burst.bytesWritten === want.length - 2,
    inOrder, order.slice(3000).join(', '));

  // 10 MiB through pipe keeps every byte.
  const big = crypto.randomBytes(10 * 1024 * 1024);
  fs.writeFileSync(at('big'), big);
  const copy = fs.createWriteStream(at('big-copy'));
  fs.createReadStream(at('big')).pipe(copy);
  await finished(copy);
  const digest = (data) => crypto.createHash('sha256').update(data).digest('hex');
  console.log('pipe keeps the digest:', digest(fs.readFileSync(at('big-copy'))) === digest(big));
}

main().finally(() => fs.rmSync(root, { recursive: true, force: true }));
