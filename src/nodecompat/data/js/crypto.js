// The crypto module over its native object: hashes and HMACs, PBKDF2, random values,
// UUIDs, timing-safe comparison, AES-GCM decryption and a small webcrypto object. The
// text's value is a function of (native, Buffer) returning the exports.
(function (native, Buffer) {
  'use strict';

  const defer = typeof queueMicrotask === 'function'
    ? queueMicrotask
    : (fn) => { Promise.resolve().then(fn); };

  // Strings through Buffer.from; views and ArrayBuffers copied, so a caller changing its
  // buffer later cannot change what was collected.
  function toBytes(value, encoding) {
    if (typeof value === 'string') return Buffer.from(value, encoding);
    if (value instanceof ArrayBuffer) return Buffer.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      return Buffer.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    throw new TypeError('data must be a string, Buffer, ArrayBuffer, or ArrayBufferView');
  }

  // Bytes fed at once to a native context need no copy.
  function toFedBytes(value, encoding) {
    if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) return value;
    return toBytes(value, encoding);
  }

  function requireCallback(callback) {
    if (typeof callback !== 'function') throw new TypeError('callback must be a function');
  }

  function encoded(buffer, encoding) {
    return encoding === undefined ? buffer : buffer.toString(encoding);
  }

  // Hash and Hmac feed a native context as data arrives. An unsupported algorithm is
  // reported when the digest is taken.
  class DigestBase {
    constructor(algorithm, open) {
      this.algorithm = String(algorithm);
      this._done = false;
      try {
        this._context = open(this.algorithm);
      } catch (error) {
        this._context = null;
        this._error = error;
      }
    }
    _check() {
      if (this._done) throw new Error('Digest already called');
    }
    update(data, encoding) {
      this._check();
      const bytes = toFedBytes(data, encoding);
      if (this._context) this._context.update(bytes);
      return this;
    }
    digest(encoding) {
      this._check();
      this._done = true;
      if (!this._context) throw this._error;
      const result = this._context.digest();
      this._context = null;
      return encoded(result, encoding);
    }
  }

  class Hash extends DigestBase {
    constructor(algorithm, options) {
      super(algorithm, (name) => native.createHashContext(name));
    }
    copy() {
      this._check();
      const copy = Object.create(Hash.prototype);
      copy.algorithm = this.algorithm;
      copy._done = false;
      copy._context = this._context ? this._context.copy() : null;
      copy._error = this._error;
      return copy;
    }
  }

  class Hmac extends DigestBase {
    constructor(algorithm, key) {
      const keyBytes = toBytes(key);
      super(algorithm, (name) => native.createHmacContext(name, keyBytes));
      this.key = keyBytes;
    }
  }

  function createHash(algorithm, options) {
    return new Hash(algorithm, options);
  }

  function createHmac(algorithm, key) {
    return new Hmac(algorithm, key);
  }

  function randomBytes(size, callback) {
    size = Number(size);
    if (!Number.isSafeInteger(size) || size < 0) throw new RangeError('size must be a non-negative safe integer');
    if (callback === undefined) return native.random(size);
    requireCallback(callback);
    defer(() => {
      let result;
      try {
        result = native.random(size);
      } catch (error) {
        callback(error);
        return;
      }
      callback(null, result);
    });
  }

  function randomFillSync(target, offset = 0, size) {
    if (!ArrayBuffer.isView(target) || target instanceof DataView) {
      throw new TypeError('buffer must be a TypedArray or Buffer');
    }
    offset = Number(offset);
    size = size === undefined ? target.byteLength - offset : Number(size);
    if (!Number.isSafeInteger(offset) || !Number.isSafeInteger(size) || offset < 0 || size < 0 ||
        offset + size > target.byteLength) {
      throw new RangeError('offset/size are outside the buffer');
    }
    new Uint8Array(target.buffer, target.byteOffset + offset, size).set(native.random(size));
    return target;
  }

  function randomFill(target, offset, size, callback) {
    if (typeof offset === 'function') {
      callback = offset;
      offset = 0;
      size = undefined;
    } else if (typeof size === 'function') {
      callback = size;
      size = undefined;
    }
    requireCallback(callback);
    defer(() => {
      try {
        randomFillSync(target, offset, size);
      } catch (error) {
        callback(error);
        return;
      }
      callback(null, target);
    });
    return target;
  }

  const RANDOM_INT_SPAN = 281474976710656;  // 2^48

  function randomInt(min, max, callback) {
    if (max === undefined || typeof max === 'function') {
      callback = max;
      max = min;
      min = 0;
    }
    min = Number(min);
    max = Number(max);
    if (!Number.isSafeInteger(min) || !Number.isSafeInteger(max) || max <= min || max - min > RANDOM_INT_SPAN) {
      throw new RangeError('min/max define an invalid range');
    }
    const range = max - min;
    const limit = Math.floor(RANDOM_INT_SPAN / range) * range;
    let number;
    do {
      const bytes = native.random(6);
      number = 0;
      for (let i = 0; i < 6; i++) number = number * 256 + bytes[i];
    } while (number >= limit);
    const value = min + (number % range);
    if (callback === undefined) return value;
    requireCallback(callback);
    defer(() => callback(null, value));
  }

  function randomUUID() {
    const bytes = native.random(16);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = bytes.toString('hex');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  function pbkdf2Sync(password, salt, iterations, keylen, digest) {
    iterations = Number(iterations);
    keylen = Number(keylen);
    if (!Number.isSafeInteger(iterations) || iterations <= 0) {
      throw new RangeError('iterations must be greater than zero');
    }
    if (!Number.isSafeInteger(keylen) || keylen < 0) throw new RangeError('keylen must be non-negative');
    return native.pbkdf2(toBytes(password), toBytes(salt), iterations, keylen, String(digest));
  }

  function pbkdf2(password, salt, iterations, keylen, digest, callback) {
    requireCallback(callback);
    defer(() => {
      let key;
      try {
        key = pbkdf2Sync(password, salt, iterations, keylen, digest);
      } catch (error) {
        callback(error);
        return;
      }
      callback(null, key);
    });
  }

  const CIPHER_KEY_LENGTHS = { 'aes-128-gcm': 16, 'aes-192-gcm': 24, 'aes-256-gcm': 32 };

  function createDecipheriv(algorithm, key, iv) {
    const name = String(algorithm).toLowerCase();
    if (!Object.prototype.hasOwnProperty.call(CIPHER_KEY_LENGTHS, name)) {
      throw new Error('Unsupported cipher: ' + algorithm);
    }
    const keyBytes = toBytes(key);
    const ivBytes = toBytes(iv);
    if (keyBytes.length !== CIPHER_KEY_LENGTHS[name]) throw new RangeError('Invalid key length');
    const chunks = [];
    let tag = null;
    // Nothing is released before the tag is verified: update gives nothing, final all.
    const decipher = {
      setAuthTag(value) {
        tag = toBytes(value);
        return decipher;
      },
      setAAD() {
        throw new Error('AAD is not supported');
      },
      update(data, encoding) {
        chunks.push(toBytes(data, encoding));
        return Buffer.alloc(0);
      },
      final() {
        if (tag === null) throw new Error('Unsupported state or unable to authenticate data');
        return native.aesGcmDecrypt(keyBytes, ivBytes, Buffer.concat(chunks), tag);
      },
    };
    return decipher;
  }

  function timingSafeEqual(a, b) {
    return native.timingSafeEqual(toBytes(a), toBytes(b));
  }

  const subtle = {
    digest(algorithm, data) {
      return Promise.resolve().then(() => {
        const name = algorithm !== null && typeof algorithm === 'object' ? algorithm.name : algorithm;
        const result = native.digest(String(name), toBytes(data));
        return result.buffer.slice(result.byteOffset, result.byteOffset + result.byteLength);
      });
    },
  };

  function getRandomValues(array) {
    if (!ArrayBuffer.isView(array) || array instanceof DataView) {
      throw new TypeError('Expected an integer TypedArray');
    }
    if (array.byteLength > 65536) {
      const error = new Error('The requested length exceeds 65,536 bytes');
      error.name = 'QuotaExceededError';
      throw error;
    }
    new Uint8Array(array.buffer, array.byteOffset, array.byteLength).set(native.random(array.byteLength));
    return array;
  }

  const webcrypto = { subtle, getRandomValues, randomUUID };

  return {
    Hash,
    Hmac,
    createHash,
    createHmac,
    getHashes: native.getHashes,
    randomBytes,
    randomFill,
    randomFillSync,
    randomInt,
    randomUUID,
    pbkdf2,
    pbkdf2Sync,
    createDecipheriv,
    timingSafeEqual,
    webcrypto,
    subtle,
    getRandomValues,
  };
})
