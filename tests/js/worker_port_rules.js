// MessagePort and MessageChannel rules of this system where they differ from Node.js or
// go beyond what it shows: exact error texts, ports moved inside one context, the
// no-argument post, and environment data read back as fresh copies under text keys.
const assert = require('assert');
const wt = require('worker_threads');
const { MessageChannel, MessagePort, BroadcastChannel, setEnvironmentData, getEnvironmentData } = wt;

const fails = (fn, text, type = TypeError) =>
  assert.throws(fn, (e) => e instanceof type && e.message === text, text);
const invalid = 'MessagePort method called on an invalid receiver';

// Module values of the main context.
assert.strictEqual(wt.workerData, undefined);
assert.deepStrictEqual(wt.resourceLimits, {});
fails(() => new MessagePort(), 'Illegal constructor');
const called = MessageChannel();
assert.ok(called instanceof MessageChannel);
called.port1.close(); // an open channel would keep the program alive
const unnamed = BroadcastChannel();
assert.strictEqual(unnamed.name, 'undefined');
unnamed.close();

const main = new MessageChannel();
const { port1, port2 } = main;
assert.strictEqual(port1.ref(), port1);
assert.strictEqual(port1.unref(), port1);
port1.ref();
assert.strictEqual(port1.start(), undefined);

// Transfer lists.
fails(() => port1.postMessage(1, null), 'transferList must be an Array');
fails(() => port1.postMessage(1, [port1]), 'postMessage: transferList contains the source MessagePort');
const other = new MessageChannel();
fails(() => port1.postMessage({ p: other.port2 }, [other.port2, 5]), 'postMessage: transferList[0] is not an ArrayBuffer');
fails(() => port1.postMessage({}, [other.port2]),
  'postMessage: DataCloneError - transferable object is not reachable through the serialized message graph');
fails(() => port1.postMessage({ p: other.port2 }, [other.port2, other.port2]),
  'postMessage: duplicate MessagePort in transferList');
assert.throws(() => port1.postMessage({ f() {} })); // the engine's own refusals pass through
assert.throws(() => port1.postMessage(new Error('not cloned')), { message: 'unsupported object class' });

// Each step below goes on once what it waits for has come, never after a timer: when the
// loop's first turn starts late, its due timers run before the ports' messages.
const received = [];
let step = null;
function progress() {
  if (step && step.ready()) {
    const { next } = step;
    step = null;
    next();
  }
}
function when(ready, next) {
  step = { ready, next };
  progress();
}
const receive = (value) => {
  received.push(value);
  progress();
};
port2.on('message', receive);

// The failed posts left other.port2 with its sender: it still posts.
other.port2.postMessage('still mine');
other.port1.on('message', (value) => receive(`other.port1 got ${value}`));

// A port moved to another port of the same context arrives as a new MessagePort object;
// the old object is no port any more.
port1.postMessage({ moved: other.port2 }, [other.port2]);
fails(() => other.port2.postMessage('x'), invalid);
fails(() => port1.postMessage({}, [other.port2]), 'postMessage: transferList[0] is not an ArrayBuffer');
port1.postMessage(); // the script class always passes a value: undefined is posted
const whole = new MessageChannel();
port1.postMessage(whole.port2, [whole.port2]); // a port as the whole message

when(() => received.length === 4, () => {
  assert.strictEqual(received[0], 'other.port1 got still mine');
  const moved = received[1].moved;
  assert.ok(moved instanceof MessagePort && moved !== other.port2);
  assert.strictEqual(received[2], undefined);
  const wholePort = received[3];
  assert.ok(wholePort instanceof MessagePort && wholePort !== whole.port2);
  wholePort.on('message', (value) => receive(`whole got ${value}`));
  whole.port1.postMessage('hello');
  moved.postMessage('through the moved port');

  // Closing: silent twice before the notice, then every call on the object fails; the
  // peer is closed too.
  const pair = new MessageChannel();
  let closes = 0;
  const closed = () => {
    closes++;
    progress();
  };
  pair.port1.on('close', closed);
  pair.port2.on('close', closed);
  pair.port1.close();
  pair.port1.close();
  fails(() => pair.port2.postMessage('after peer closed'), invalid);
  when(() => received.length === 6 && closes === 2, () => {
    fails(() => pair.port1.close(), invalid);
    fails(() => pair.port1.hasRef(), invalid);
    assert.deepStrictEqual(received.slice(4).sort(), ['other.port1 got through the moved port', 'whole got hello'].sort());
    environment();
    whole.port1.close();
    port1.close();
    other.port1.close();
  });
});

function environment() {
  fails(() => setEnvironmentData('k'), 'Expected at least 2 arguments but received 1');
  fails(() => getEnvironmentData(), 'Expected at least 1 arguments but received 0');
  assert.strictEqual(getEnvironmentData('missing'), undefined);
  setEnvironmentData(1, { list: [1, 2] });
  const a = getEnvironmentData('1');
  const b = getEnvironmentData(1);
  assert.deepStrictEqual(a, { list: [1, 2] });
  assert.notStrictEqual(a, b);
  a.list.push(3);
  assert.deepStrictEqual(getEnvironmentData(1), { list: [1, 2] });
  setEnvironmentData('1', undefined);
  assert.strictEqual(getEnvironmentData(1), undefined);
  assert.throws(() => setEnvironmentData('f', () => {}));
  assert.strictEqual(getEnvironmentData('f'), undefined);
  const shared = new Int32Array(new SharedArrayBuffer(4));
  setEnvironmentData('shared', shared.buffer);
  new Int32Array(getEnvironmentData('shared'))[0] = 5;
  assert.strictEqual(shared[0], 5);
  console.log('port rules ok');
}

// A throwing handler is reported as uncaught and the drain goes on with the next entry,
// across ports, in arrival order. Any other uncaught error (a failed check) ends the run.
{
  const order = [];
  const uncaught = [];
  process.on('uncaughtException', (e) => {
    if (e.message !== 'handler threw') {
      console.log('uncaught', e.stack);
      process.exit(1);
    }
    uncaught.push(e.message);
  });
  const x = new MessageChannel();
  const y = new MessageChannel();
  x.port2.on('message', (v) => { order.push(`x ${v}`); if (v === 1) throw new Error('handler threw'); });
  y.port2.on('message', (v) => order.push(`y ${v}`));
  x.port1.postMessage(1);
  y.port1.postMessage(2);
  x.port1.postMessage(3);
  y.port1.close();
  // The close comes after the posts, so everything else stands before it.
  y.port2.on('close', () => {
    order.push('y closed');
    assert.deepStrictEqual(order, ['x 1', 'y 2', 'x 3', 'y closed']);
    assert.deepStrictEqual(uncaught, ['handler threw']);
    x.port1.close();
    console.log('delivery order ok');
  });
}
