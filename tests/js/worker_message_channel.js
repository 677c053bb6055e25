// oracle: node
// MessageChannel within one context: delivery order, onmessage before listeners, what
// cloning keeps, buffers moved by transfer, shared memory, and 'close' on both ends.
const assert = require('assert');
const { MessageChannel, MessagePort, isMainThread, threadId, parentPort, resourceLimits, SHARE_ENV } =
  require('worker_threads');

console.log('main values', isMainThread, threadId, parentPort, JSON.stringify(resourceLimits));
console.log('SHARE_ENV', SHARE_ENV === Symbol.for('nodejs.worker_threads.SHARE_ENV'));
assert.throws(() => new MessagePort(), TypeError);

const { port1, port2 } = new MessageChannel();
console.log('ports', port1 instanceof MessagePort, port2 instanceof MessagePort);

const steps = [];
port2.onmessage = (event) => steps.push(`onmessage ${typeof event.data === 'object' ? 'object' : event.data}`);
port2.on('message', (value) => {
  if (typeof value !== 'object' || value === null) {
    steps.push(`listener ${value}`);
    return;
  }
  if (value.kind === 'clone') {
    const v = value.v;
    console.log('map', v.map instanceof Map, v.map.get('k') === v.obj, 'set', [...v.set].join('+'));
    console.log('date', v.date instanceof Date, v.date.getTime(), 're', String(v.re), v.re.flags);
    console.log('typed', v.bytes.constructor.name, Array.from(v.bytes).join(','), 'cycle', v.self === v);
    console.log('shared identity', v.list[0] === v.obj, v.obj !== original.obj);
  } else if (value.kind === 'transfer') {
    console.log('received buffer', value.buf.byteLength, new Uint8Array(value.buf).join(','));
  } else if (value.kind === 'shared') {
    new Int32Array(value.sab)[0] = 99;
    console.log('sender sees', new Int32Array(sab)[0]);
    port1.close();
  }
});

port1.postMessage('first');
port1.postMessage('second');

const original = { obj: { n: 1 } };
const v = {
  obj: original.obj,
  map: new Map([['k', original.obj]]),
  set: new Set([1, 2, 3]),
  date: new Date(1234),
  re: /ab+c/gi,
  bytes: new Uint16Array([1, 513, 65535]),
  list: [original.obj],
};
v.self = v;
port1.postMessage({ kind: 'clone', v });

const buf = new Uint8Array([1, 2, 3]).buffer;
port1.postMessage({ kind: 'transfer', buf }, [buf]);
console.log('after transfer', buf.byteLength);

const sab = new SharedArrayBuffer(8);
port1.postMessage({ kind: 'shared', sab });

let closes = 0;
for (const [name, port] of [['port1', port1], ['port2', port2]]) {
  port.on('close', () => {
    closes++;
    console.log('close', name);
    if (closes === 2) console.log('steps', steps.join(' | '));
  });
}
