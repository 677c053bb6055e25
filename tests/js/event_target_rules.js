// oracle: node
// Event, EventTarget, MessageEvent, DOMException and Blob: dispatch order, once and signal
// listeners, handleEvent objects, listener exceptions, cancelation, and Blob parts, types
// and slices.
const out = [];
const log = (...parts) => out.push(parts.map((p) => (typeof p === 'string' ? p : JSON.stringify(p))).join(' '));

const target = new EventTarget();
const order = [];
const first = (e) => order.push(`first ${e.type} ${e.eventPhase} ${e.target === target} ${e.currentTarget === target}`);
target.addEventListener('ping', first);
target.addEventListener('ping', first);  // same listener twice: once
const capture = () => order.push('capture');
target.addEventListener('ping', capture, true);
target.addEventListener('ping', capture, false);  // other capture: a second record
target.addEventListener('ping', { handleEvent(e) { order.push(`object ${this !== target}`); } });
target.addEventListener('ping', () => order.push('once'), { once: true });
const controller = new AbortController();
target.addEventListener('ping', () => order.push('signal'), { signal: controller.signal });
const event = new Event('ping', { cancelable: true });
log('dispatch', target.dispatchEvent(event), order);
log('after', event.eventPhase, event.currentTarget, event.target === target, event.isTrusted);
order.length = 0;
controller.abort();
target.removeEventListener('ping', capture, true);
target.dispatchEvent(new Event('ping'));
log('second', order);

order.length = 0;
const stopper = new EventTarget();
stopper.addEventListener('x', (e) => { order.push('a'); e.stopImmediatePropagation(); });
stopper.addEventListener('x', () => order.push('b'));
stopper.dispatchEvent(new Event('x'));
log('stopImmediate', order);

const cancel = new Event('c', { cancelable: true });
const cancelTarget = new EventTarget();
cancelTarget.addEventListener('c', (e) => e.preventDefault());
log('preventDefault', cancelTarget.dispatchEvent(cancel), cancel.defaultPrevented, cancel.returnValue);
const notCancelable = new Event('c');
log('not cancelable', cancelTarget.dispatchEvent(notCancelable), notCancelable.defaultPrevented);
const plain = new Event('p', { bubbles: 1, composed: 'yes' });
log('init', plain.type, plain.bubbles, plain.composed, plain.cancelable, plain.composedPath(), typeof plain.timeStamp);
plain.cancelBubble = true;
log('cancelBubble', plain.cancelBubble);

try {
  target.dispatchEvent({ type: 'ping' });
} catch (e) {
  log('not an event', e.name);
}

const thrower = new EventTarget();
thrower.addEventListener('t', () => { throw new Error('listener failed'); });
thrower.addEventListener('t', () => log('next listener still runs'));
process.once('uncaughtException', (e) => log('rethrown later', e.message));
thrower.dispatchEvent(new Event('t'));
log('dispatch returned');

const message = new MessageEvent('message', { data: { a: 1 }, origin: 'o' });
log('message', message.type, message.data, message.origin, message.lastEventId, message.source, message.ports);
log('message defaults', new MessageEvent('m').data);

const dom = new DOMException('m', 'InvalidStateError');
log('dom', dom.name, dom.message, dom.code, DOMException.INVALID_STATE_ERR, dom instanceof Error);
log('dom default', new DOMException().name, new DOMException('x', 'Unlisted').code);

(async () => {
  const blob = new Blob(['a', new Uint8Array([0x62]), new Blob(['c']), new ArrayBuffer(1)], { type: 'Text/Plain' });
  log('blob', blob.size, blob.type, [...new Uint8Array(await blob.arrayBuffer())]);
  log('control type', JSON.stringify(new Blob([], { type: 'a\u0001b' }).type));
  log('slice', await blob.slice(-1).size, await blob.slice(1, 3).text(), blob.slice(3, 1).size, blob.slice(0, 2, 'X/Y').type);
  log('text', await new Blob(['héllo', new Uint8Array([0xe2, 0x82, 0xac])]).text());
  log('number part', await new Blob([12, null]).text());
  log('view part', await new Blob([new Uint8Array([1, 2, 3, 4]).subarray(1, 3)]).size);
  console.log(out.join('\n'));
})();
