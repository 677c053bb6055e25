// oracle: node
// Promise timers with abort signals, stream consumers and web streams.
const tp = require('timers/promises');
const consumers = require('stream/consumers');
const { ReadableStream, WritableStream, TransformStream, CountQueuingStrategy } = require('stream/web');
const { Readable } = require('stream');
const out = [];

async function main() {
  out.push(`timeout ${await tp.setTimeout()}`);
  out.push(`timeout value ${await tp.setTimeout(2, 'x')}`);
  out.push(`immediate ${await tp.setImmediate('i')}`);
  const aborted = new AbortController();
  aborted.abort('why');
  await tp.setTimeout(10, 'x', { signal: aborted.signal }).catch((e) => out.push(`pre-aborted ${e.name} ${e.code}`));
  const later = new AbortController();
  let fired = false;
  const p = tp.setTimeout(50, 'never', { signal: later.signal }).then(() => { fired = true; });
  later.abort();
  await p.catch((e) => out.push(`aborted ${e.name} ${later.signal.reason.name}`));
  let n = 0;
  for await (const v of tp.setInterval(2, 'tick')) {
    out.push(v);
    if (++n === 3) break;
  }
  const ctl = new AbortController();
  let events = 0;
  const listener = () => events++;
  ctl.signal.addEventListener('abort', listener);
  ctl.signal.addEventListener('abort', listener);
  ctl.abort();
  ctl.abort();
  out.push(`abort events ${events} fired ${fired}`);
  out.push(`any ${AbortSignal.any([AbortSignal.abort('r'), new AbortController().signal]).aborted}`);

  out.push(`text ${await consumers.text((async function* () { yield 'a'; yield 'b'; })())}`);
  out.push(`json ${JSON.stringify(await consumers.json(Readable.from(['{"k":', '[1]}'])))}`);
  await consumers.json(Readable.from(['{bad'])).catch((e) => out.push(`json error ${e.name}`));
  await consumers.buffer(5).catch((e) => out.push(`not iterable ${e.name}`));
  out.push(`arrayBuffer ${(await consumers.arrayBuffer([Buffer.from('xyz')])).byteLength}`);

  const rs = new ReadableStream({ start(c) { c.enqueue(1); c.close(); } });
  const reader = rs.getReader();
  out.push(`read ${JSON.stringify(await reader.read())} ${JSON.stringify(await reader.read())}`);
  try { rs.getReader(); } catch (e) { out.push(`locked ${e.name}`); }
  const chunks = [];
  const t = new TransformStream();
  const written = ReadableStream.from(['p', 'q']).pipeThrough(t);
  for await (const c of written) chunks.push(c);
  out.push(`passthrough ${chunks.join('')}`);
  const upper = new TransformStream({ transform(chunk, c) { c.enqueue(chunk.toUpperCase()); } });
  const sink = [];
  await ReadableStream.from(['a', 'b']).pipeThrough(upper).pipeTo(new WritableStream({ write(c) { sink.push(c); } }));
  out.push(`piped ${sink.join('')}`);
  out.push(`count size ${new CountQueuingStrategy({ highWaterMark: 4 }).size('anything')}`);
  const [left, right] = ReadableStream.from([1, 2]).tee();
  const l = [];
  const r = [];
  for await (const v of left) l.push(v);
  for await (const v of right) r.push(v);
  out.push(`tee ${l} ${r}`);
}

main().then(() => console.log(out.join('\n')), (e) => console.log('failed', e));
