// oracle: node
// Packages copy Buffer's, an emitter's and the stream classes' members by enumeration:
// which members enumerate (and in what order), and whether such copies work.
'use strict';
const { Buffer } = require('buffer');
const EventEmitter = require('events');
const stream = require('stream');
const { StringDecoder } = require('string_decoder');
const web = require('stream/web');

// The members this system has; Node.js has more, which are left out of the comparison.
const readers = ['UInt8', 'UInt16LE', 'UInt16BE', 'UInt32LE', 'UInt32BE', 'Int8', 'Int16LE', 'Int16BE', 'Int32LE',
  'Int32BE', 'FloatLE', 'FloatBE', 'DoubleLE', 'DoubleBE'];
const ours = {
  Buffer: ['poolSize', 'from', 'alloc', 'allocUnsafe', 'allocUnsafeSlow', 'isBuffer', 'isEncoding', 'compare',
    'byteLength', 'concat'],
  'Buffer.prototype': ['toString', 'slice', 'subarray', 'equals', 'copy', 'compare', 'indexOf', 'lastIndexOf',
    'includes', 'write', 'fill', 'toJSON', ...readers.map((r) => 'read' + r), ...readers.map((r) => 'write' + r)],
  'EventEmitter.prototype': ['setMaxListeners', 'getMaxListeners', 'emit', 'addListener', 'on', 'prependListener',
    'once', 'prependOnceListener', 'removeListener', 'off', 'removeAllListeners', 'listeners', 'rawListeners',
    'listenerCount', 'eventNames'],
  stream: ['Stream', 'Readable', 'Writable', 'Duplex', 'Transform', 'PassThrough', 'pipeline', 'finished',
    'promises', 'setDefaultHighWaterMark', 'getDefaultHighWaterMark', 'isDestroyed', 'isReadable', 'isWritable',
    'isErrored', 'destroy'],
  'Stream.prototype': ['pipe'],
  'Readable.prototype': ['push', 'read', 'unshift', 'pause', 'resume', 'isPaused', 'on', 'addListener',
    'setEncoding', 'pipe', 'unpipe', 'destroy', '_read', '_destroy', 'iterator', 'readable', 'destroyed', 'closed',
    'errored', 'readableEnded', 'readableLength', 'readableFlowing', 'readableEncoding', '_final'],
  'Writable.prototype': ['write', 'end', 'cork', 'uncork', 'setDefaultEncoding', 'destroy', '_write', '_final',
    '_destroy', 'writable', 'writableEnded', 'writableFinished', 'writableLength', 'destroyed', 'closed', 'errored'],
  // Not _destroy: Duplex owns Writable's copy, where Node.js inherits Readable's.
  'Duplex.prototype': ['write', 'end', 'cork', 'uncork', 'setDefaultEncoding', 'destroy', '_write', '_final',
    'writable', 'destroyed', 'closed', 'errored'],
  'Transform.prototype': ['_write', '_read', '_final', '_transform'],
  'PassThrough.prototype': ['_transform'],
  'StringDecoder.prototype': ['write', 'end', 'text', 'fillLast'],
  'TextDecoder.prototype': ['decode', 'encoding', 'fatal', 'ignoreBOM'],
  'TextEncoder.prototype': ['encoding', 'encode'],
};
const objects = {
  Buffer, 'Buffer.prototype': Buffer.prototype, 'EventEmitter.prototype': EventEmitter.prototype, stream,
  'Stream.prototype': stream.Stream.prototype, 'Readable.prototype': stream.Readable.prototype,
  'Writable.prototype': stream.Writable.prototype, 'Duplex.prototype': stream.Duplex.prototype,
  'Transform.prototype': stream.Transform.prototype, 'PassThrough.prototype': stream.PassThrough.prototype,
  'StringDecoder.prototype': StringDecoder.prototype, 'TextDecoder.prototype': TextDecoder.prototype,
  'TextEncoder.prototype': TextEncoder.prototype,
};
for (const [label, object] of Object.entries(objects)) {
  const mine = (key) => ours[label].includes(key);
  const forIn = [];
  for (const key in object) if (mine(key)) forIn.push(key);
  console.log(label, Object.keys(object).filter(mine).join(), forIn.length);
}
// Order aside: the web classes and the console.
const sorted = (object, names) => Object.keys(object).filter((k) => names.includes(k)).sort().join();
console.log(sorted(web.ReadableStream.prototype, ['locked', 'cancel', 'getReader', 'pipeThrough', 'pipeTo', 'tee',
  'values']));
console.log(sorted(web.WritableStream.prototype, ['locked', 'abort', 'close', 'getWriter']));
console.log(sorted(console.Console.prototype, ['log', 'warn', 'error', 'info', 'debug', 'dir', 'time', 'timeEnd',
  'trace', 'assert', 'count', 'group', 'groupEnd', 'table']));
console.log(Object.keys(AbortController.prototype).filter((k) => k === 'abort').join());

// A Buffer-compatible wrapper built the way widely used packages build it.
function SafeBuffer(arg, encodingOrOffset, length) {
  return Buffer(arg, encodingOrOffset, length);
}
SafeBuffer.prototype = Object.create(Buffer.prototype);
for (const key in Buffer) SafeBuffer[key] = Buffer[key];
const made = SafeBuffer.from('hi');
console.log(SafeBuffer.isBuffer(made), SafeBuffer.alloc(2).length, made.toString('hex'),
  SafeBuffer.byteLength('\u00e9'), SafeBuffer.concat([made, made]).toString());
const methods = {};
for (const key in Buffer.prototype) methods[key] = Buffer.prototype[key];
console.log(methods.readUInt16BE.call(Buffer.from([1, 2]), 0), methods.toString.call(made, 'base64'));

// An emitter mixed into a plain object by enumeration.
const mixed = {};
for (const key in EventEmitter.prototype) mixed[key] = EventEmitter.prototype[key];
mixed.on('ping', (n) => console.log('ping', n));
console.log(mixed.emit('ping', 1), mixed.listenerCount('ping'), mixed.addListener === mixed.on);

// addListener('data') starts the flow as on('data') does.
const readable = new stream.Readable({ read() {} });
readable.addListener('data', (chunk) => console.log('data', chunk.toString()));
readable.push('abc');
readable.push(null);
