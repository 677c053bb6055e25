// oracle: node
// Streaming TextDecoder: a character split across calls with {stream: true} is decoded
// once its bytes are all there, so any split of a text decodes to the whole decode.
function rng(seed) {
  return () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
}
const random = rng(72);
const pick = (n) => Math.floor(random() * n);

function randomText(length) {
  let text = '';
  const ranges = [[0x20, 0x7f], [0xa0, 0x800], [0x800, 0xd800], [0xe000, 0xfeff], [0x10000, 0x110000]];
  while (text.length < length) {
    const [low, high] = ranges[pick(ranges.length)];
    text += String.fromCodePoint(low + pick(high - low));
  }
  return text;
}

function utf16le(text) {
  const bytes = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i++) {
    bytes[2 * i] = text.charCodeAt(i) & 0xff;
    bytes[2 * i + 1] = text.charCodeAt(i) >> 8;
  }
  return bytes;
}

// Decodes the bytes cut at the given positions, then flushes.
function decodeSplit(decoder, bytes, cuts) {
  let out = '';
  let from = 0;
  for (const at of cuts) {
    out += decoder.decode(bytes.subarray(from, at), { stream: true });
    from = at;
  }
  return out + decoder.decode(bytes.subarray(from));
}

function randomCuts(size) {
  const cuts = [];
  for (let at = pick(4); at < size; at += 1 + pick(6)) cuts.push(at);
  return cuts;
}

for (const [label, encode] of [['utf-8', (t) => new TextEncoder().encode(t)], ['utf-16le', utf16le]]) {
  let differing = 0;
  const decoder = new TextDecoder(label);
  for (let round = 0; round < 500; round++) {
    const text = randomText(1 + pick(40));
    const bytes = encode(text);
    // One decoder for every round: each flush must leave nothing behind for the next.
    if (decodeSplit(decoder, bytes, randomCuts(bytes.length)) !== text) differing++;
  }
  console.log(label, 'random splits differing from the whole:', differing);
}

const rows = [
  ['utf-8 in 2-byte chunks', 'utf-8', {}, new TextEncoder().encode('\u20ac\u{1f600}\u00e9'), [2, 4, 6, 8]],
  ['utf-8 in 1-byte chunks', 'utf-8', {}, new TextEncoder().encode('a\u{1f600}'), [1, 2, 3, 4]],
  ['utf-16le odd chunks', 'utf-16le', {}, utf16le('h\u00e9\u{1f600}!'), [1, 3, 4, 7]],
  ['utf-16le ends mid-unit', 'utf-16le', {}, Uint8Array.of(0x41, 0, 0x42), [1]],
  ['utf-16le ends on a high surrogate', 'utf-16le', {}, Uint8Array.of(0x41, 0, 0x3d, 0xd8), [3]],
  ['utf-8 ends mid-character', 'utf-8', {}, Uint8Array.of(0x61, 0xc3), [1]],
  ['byte-order mark split', 'utf-8', {}, Uint8Array.of(0xef, 0xbb, 0xbf, 0x68, 0x69), [1, 2]],
  ['byte-order mark kept', 'utf-8', { ignoreBOM: true }, Uint8Array.of(0xef, 0xbb, 0xbf, 0x68), [2]],
  ['fatal, character completed', 'utf-8', { fatal: true }, Uint8Array.of(0xc3, 0xa9), [1]],
  ['fatal, stream ends mid-character', 'utf-8', { fatal: true }, Uint8Array.of(0x61, 0xc3), [2]],
  ['fatal utf-16le, ends mid-unit', 'utf-16le', { fatal: true }, Uint8Array.of(0x41, 0, 0x42), [3]],
];
for (const [name, label, options, bytes, cuts] of rows) {
  const decoder = new TextDecoder(label, options);
  let result;
  try {
    result = JSON.stringify(decodeSplit(decoder, bytes, cuts));
  } catch (e) {
    result = e.name;
  }
  // After a flush or a failure the decoder starts afresh.
  const next = label === 'utf-8' ? Uint8Array.of(0xef, 0xbb, 0xbf, 0x6f, 0x6b) : Uint8Array.of(0x6f, 0, 0x6b, 0);
  console.log(name, result, JSON.stringify(decoder.decode(next)));
}
// A mark inside a stream is a character; only the stream's first one is dropped.
const marks = new TextDecoder();
console.log(JSON.stringify([marks.decode(Uint8Array.of(0xef, 0xbb, 0xbf, 0x61), { stream: true }),
  marks.decode(Uint8Array.of(0xef, 0xbb, 0xbf, 0x62), { stream: true }), marks.decode()]));
