// stream/consumers: collects an iterable or async iterable into one value.
(function (Buffer) {
  'use strict';

  async function collect(stream) {
    if (stream === null || stream === undefined) {
      throw new TypeError('stream must be an AsyncIterable or Iterable');
    }
    let iterable;
    if (typeof stream[Symbol.asyncIterator] === 'function') iterable = stream;
    else if (typeof stream[Symbol.iterator] === 'function') iterable = stream;
    else throw new TypeError('stream must be an AsyncIterable or Iterable');
    const chunks = [];
    for await (const chunk of iterable) chunks.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk));
    return Buffer.concat(chunks);
  }

  async function buffer(stream) {
    return collect(stream);
  }
  async function arrayBuffer(stream) {
    const b = await collect(stream);
    const out = new ArrayBuffer(b.length);
    new Uint8Array(out).set(b);
    return out;
  }
  async function text(stream) {
    return (await collect(stream)).toString('utf8');
  }
  async function json(stream) {
    return JSON.parse(await text(stream));
  }

  function simpleBlob(bytes, type) {
    return {
      size: bytes.length,
      type,
      arrayBuffer: async () => {
        const out = new ArrayBuffer(bytes.length);
        new Uint8Array(out).set(bytes);
        return out;
      },
      text: async () => bytes.toString('utf8'),
      slice: (start, end, sliceType) =>
        simpleBlob(Buffer.from(bytes.subarray(start, end)), sliceType === undefined ? '' : String(sliceType).toLowerCase()),
    };
  }
  async function blob(stream, type) {
    const b = await collect(stream);
    if (typeof globalThis.Blob === 'function') return new globalThis.Blob([b]);
    return simpleBlob(b, type === undefined ? '' : String(type).toLowerCase());
  }

  return { buffer, arrayBuffer, text, json, blob };
});
