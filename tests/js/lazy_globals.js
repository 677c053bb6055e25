// oracle: node
// Globals built on first use: once read (or assigned) they look as Node.js shows them,
// and what they hold works. Each global is first touched in exactly one place below.
'use strict';

function shape(target, name) {
  const d = Object.getOwnPropertyDescriptor(target, name);
  if (!d) return name + ': none';
  const kind = 'value' in d ? 'data ' + typeof d.value + (d.writable ? ' writable' : '') : 'getter' + (d.set ? '+setter' : '');
  return name + ': ' + kind + (d.enumerable ? ' enumerable' : '') + (d.configurable ? ' configurable' : '');
}

// The text codecs and Buffer are not built before their first read either; nothing so far
// has touched them.
const untouched = ['TextEncoder', 'TextDecoder', 'Buffer'].map((name) => shape(globalThis, name).replace(/get.*/, 'accessor'));
console.log(untouched.join(', '), Object.keys(globalThis).includes('Buffer'));
console.log(typeof TextEncoder, shape(globalThis, 'TextEncoder'), new TextDecoder().decode(new TextEncoder().encode('é')));
console.log(Buffer.from('hi').toString('hex'), typeof globalThis.Buffer.alloc, require('buffer').Buffer === Buffer);

// Assigned before any read: the assigned value stays, as a plain property.
globalThis.AbortSignal = 5;
console.log(shape(globalThis, 'AbortSignal'), AbortSignal);

// Read as a bare name, through typeof, and through globalThis.
console.log(typeof URL, typeof globalThis.URLSearchParams, typeof AbortController);
for (const name of ['URL', 'URLSearchParams', 'AbortController', 'AbortSignal', 'crypto']) {
  console.log(shape(globalThis, name));
}
console.log(Object.keys(globalThis).filter((k) => ['URL', 'URLSearchParams', 'AbortController', 'crypto'].includes(k)).join());

// The values work and stay the same objects.
const url = new URL('/a?b=1', 'http://example.com');
console.log(url.href, new URLSearchParams(url.search).get('b'), URL === globalThis.URL);
const controller = new AbortController();
controller.abort();
console.log(controller.signal.aborted, crypto === globalThis.crypto, typeof crypto.getRandomValues);
console.log(crypto.getRandomValues(new Uint8Array(4)).length, require('url').URL === URL);

// A class replaced after its first read stays replaced.
URL = 'replaced';
console.log(shape(globalThis, 'URL'), URL);

// The standard streams are built on first read and stay the same objects.
console.log(shape(process, 'stdout'), shape(process, 'stderr'), shape(process, 'stdin'));
console.log(process.stdout === process.stdout, process.stdout.fd, process.stderr.fd, process.stdin.fd);
console.log(process.stdout instanceof require('stream').Writable, typeof process.stdout.write);

// The event classes and Blob come together: one assigned before the others are read keeps
// its value, and the others work together.
globalThis.MessageEvent = 7;
console.log(typeof EventTarget, MessageEvent, shape(globalThis, 'Event'));
console.log(new EventTarget().dispatchEvent(new Event('x')), new Blob(['ab']).size);
