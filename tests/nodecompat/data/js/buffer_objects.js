const B = Buffer;
check('proto chain', Object.getPrototypeOf(B.prototype) === Uint8Array.prototype, true);
check('from is Uint8Array', B.from('a') instanceof Uint8Array, true);
const plain = new Uint8Array(2);
check('plain not buffer', B.isBuffer(plain), false);
Object.setPrototypeOf(plain, B.prototype);
check('after setPrototypeOf', B.isBuffer(plain), true);
check('Buffer(3)', B(3), bytes('00 00 00'));
check('new Buffer(3)', new B(3), bytes('00 00 00'));
check('Buffer(ab)', B('ab'), bytes('61 62'));
check('Buffer("5")', B('5'), bytes('35'));
throws('Buffer()', () => B(), 'TypeError', 'Buffer.from requires a value');
check('poolSize', B.poolSize, 8192);
check('name and length', B.name + B.length, 'Buffer1');
check('prototype constructor', B.prototype.constructor === B, true);
const protoDesc = Object.getOwnPropertyDescriptor(B, 'prototype');
check('prototype flags', [protoDesc.writable, protoDesc.enumerable, protoDesc.configurable], [false, false, false]);
const toStr = Object.getOwnPropertyDescriptor(B.prototype, 'toString');
check('method flags', [toStr.writable, toStr.enumerable, toStr.configurable], [true, true, true]);
check('prototype table', Object.getOwnPropertyNames(B.prototype).length, 41);  // 40 + constructor
check('accessor lengths', [B.prototype.readUInt8.length, B.prototype.writeDoubleBE.length, B.prototype.copy.length], [1, 2, 4]);
check('no BigInt accessors', typeof B.prototype.readBigInt64LE, 'undefined');
check('static table', ['from', 'alloc', 'allocUnsafe', 'allocUnsafeSlow', 'isBuffer', 'isEncoding', 'compare', 'byteLength', 'concat'].every((n) => typeof B[n] === 'function'), true);

const m = bufferModule;
same('module Buffer', m.Buffer, B);
check('SlowBuffer(2)', m.SlowBuffer(2), bytes('00 00'));
same('SlowBuffer.prototype', m.SlowBuffer.prototype, B.prototype);
check('constants', [m.constants.MAX_LENGTH, m.constants.MAX_STRING_LENGTH, m.kMaxLength, m.kStringMaxLength, m.INSPECT_MAX_BYTES],
      [9007199254740991, 536870888, 9007199254740991, 536870888, 50]);
check('module keys', Object.keys(m), ['Buffer', 'isAscii', 'isUtf8', 'transcode', 'atob', 'btoa', 'SlowBuffer', 'constants',
                                     'kMaxLength', 'kStringMaxLength', 'INSPECT_MAX_BYTES']);
report();
