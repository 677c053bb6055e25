// Shared by crypto_zlib_bench (in this system's Node layer) and Node.js 20: SHA-256 over
// 64 MiB, and gzip and gunzip of 64 MiB of text. The completion value is a JSON text of
// { name: MB/s }, best of `benchRounds`.
(() => {
  const crypto = require('crypto');
  const zlib = require('zlib');
  const size = globalThis.benchSize || 64 << 20;
  const rounds = globalThis.benchRounds || 3;
  // Words and numbers in a pseudo-random order: text that compresses about as well as prose.
  const words = ['alpha ', 'beta ', 'gamma\n', 'delta, ', 'epsilon; ', 'zeta ', 'eta ', 'theta ', 'iota ', 'kappa ',
    'lambda ', 'mu ', 'nu. ', 'xi ', 'omicron ', 'pi ', 'rho ', 'sigma ', 'tau ', 'upsilon ', 'phi ', 'chi ', 'psi ',
    'omega\n'];
  let seed = 7;
  const parts = [];
  let length = 0;
  while (length < size) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    const pick = seed >> 8;
    const word = pick % 5 === 0 ? String(pick % 9973) + ' ' : words[pick % words.length];
    parts.push(word);
    length += word.length;
  }
  const text = Buffer.from(parts.join('')).subarray(0, size);
  const packed = zlib.gzipSync(text);
  const best = (fn) => {
    let seconds = Infinity;
    for (let r = 0; r < rounds; r++) {
      const t0 = Date.now();
      fn();
      seconds = Math.min(seconds, (Date.now() - t0) / 1000);
    }
    return Math.round(size / Math.max(seconds, 1e-3) / 1e6);
  };
  return JSON.stringify({
    'sha256': best(() => crypto.createHash('sha256').update(text).digest()),
    'sha256 (8 KiB updates)': best(() => {
      const hash = crypto.createHash('sha256');
      for (let i = 0; i < size; i += 8192) hash.update(text.subarray(i, i + 8192));
      hash.digest();
    }),
    'gzip (level 6)': best(() => zlib.gzipSync(text)),
    'gunzip': best(() => zlib.gunzipSync(packed)),
  });
})()
