// oracle: node
// Hashes, HMACs, PBKDF2, timing-safe comparison, UUID shape, webcrypto digests and AES-GCM
// decryption, printed as Node.js prints them.
'use strict';
const crypto = require('crypto');

const data = Buffer.concat([Buffer.from('binary\0data '), Buffer.alloc(300, 0xa5)]);
for (const name of ['md5', 'sha1', 'sha224', 'sha256', 'sha384', 'sha512', 'SHA256']) {
  const hash = crypto.createHash(name).update(data.subarray(0, 7)).update(data.subarray(7));
  const copy = hash.copy();
  console.log(name, hash.digest('hex'), copy.update('more').digest('base64'));
  for (const key of ['', 'key', 'k'.repeat(200), Buffer.from([0, 1, 2])]) {
    console.log(' hmac', crypto.createHmac(name, key).update(data).update('x', 'latin1').digest('hex'));
  }
}
console.log(crypto.createHash('sha256').update('68656c6c6f', 'hex').digest('hex'));
console.log(crypto.createHash('sha1').update(new Uint16Array([1, 2, 3])).digest().toString('hex'));

for (const [password, salt, iterations, keylen, digest] of [
  ['password', 'salt', 1, 20, 'sha1'], ['pass\0word', 'sa\0lt', 4096, 16, 'sha256'],
  [Buffer.from([1, 2, 3]), new Uint8Array([9, 8]), 3, 64, 'sha512'], ['p', 's', 1, 0, 'md5'],
]) {
  console.log('pbkdf2', crypto.pbkdf2Sync(password, salt, iterations, keylen, digest).toString('hex'));
}
crypto.pbkdf2('p', 's', 10, 8, 'sha256', (err, key) => console.log('pbkdf2 callback', err, key.toString('hex')));

const same = [Buffer.from('abc'), new Uint8Array([97, 98, 99]), Buffer.from('abd'), Buffer.alloc(0)];
console.log(crypto.timingSafeEqual(same[0], same[1]), crypto.timingSafeEqual(same[0], same[2]),
  crypto.timingSafeEqual(same[3], Buffer.alloc(0)));

const uuids = Array.from({ length: 200 }, () => crypto.randomUUID());
console.log(uuids.every((u) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u)),
  new Set(uuids).size);
console.log(crypto.randomBytes(0).length, crypto.randomBytes(33).length, typeof crypto.webcrypto.randomUUID());

const key = Buffer.from('000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f', 'hex');
const iv = Buffer.from('6465666768696a6b6c6d6e6f', 'hex');
const sealed = Buffer.from('296faa071a8276ff4a423b89ad0b46dd20b06f64ec4cf352c5a8d82d88', 'hex');
const tag = Buffer.from('caa20e4442d7f6c2165204136eb50564', 'hex');
const decipher = crypto.createDecipheriv('aes-256-gcm', key, iv).setAuthTag(tag);
console.log(JSON.stringify(Buffer.concat([decipher.update(sealed), decipher.final()]).toString()));

(async () => {
  for (const name of ['SHA-1', 'SHA-256', { name: 'SHA-384' }, 'SHA-512']) {
    const digest = await crypto.webcrypto.subtle.digest(name, new TextEncoder().encode('abc'));
    console.log('subtle', digest instanceof ArrayBuffer, Buffer.from(digest).toString('hex'));
  }
  console.log(globalThis.crypto.subtle === crypto.webcrypto.subtle);
})();
