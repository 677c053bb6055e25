// oracle: node
// A port holds the program only while something listens for its messages: after a once()
// listener took its message, after the last listener was removed, or after onmessage was
// cleared, the program ends with the ports still open.
const { MessageChannel } = require('worker_threads');

const once = new MessageChannel();
once.port1.once('message', (m) => console.log('once listener got', JSON.stringify(m), once.port1.hasRef()));
once.port2.postMessage({ a: 1 });

const removed = new MessageChannel();
const listener = () => console.log('removed listener called');
removed.port1.on('message', listener);
console.log('with a listener', removed.port1.hasRef());
removed.port1.off('message', listener);
console.log('after removing it', removed.port1.hasRef());

const handler = new MessageChannel();
handler.port1.onmessage = (event) => {
  console.log('onmessage got', event.data, handler.port1.hasRef());
  handler.port1.onmessage = null;
  console.log('after clearing onmessage', handler.port1.hasRef());
};
handler.port2.postMessage('hi');

const fresh = new MessageChannel();
console.log('a new port', fresh.port1.hasRef());
process.on('exit', () => console.log('exit with the ports open'));
