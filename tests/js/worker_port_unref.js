// oracle: node
// An unreferenced port lets the program end while it is still open; hasRef follows ref
// and unref.
const { MessageChannel } = require('worker_threads');

const { port1, port2 } = new MessageChannel();
port2.on('message', () => console.log('never delivered'));
console.log('hasRef', port2.hasRef());
port2.unref();
console.log('after unref', port2.hasRef());
port2.ref();
console.log('after ref', port2.hasRef());
port1.unref();
port2.unref();
process.on('exit', () => console.log('exit with the ports open'));
