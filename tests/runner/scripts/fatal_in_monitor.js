// A throwing "uncaughtExceptionMonitor" listener makes its own value the fatal error and
// no "uncaughtException" listener runs.
process.on('uncaughtExceptionMonitor', () => {
  throw new Error('monitor failed');
});
process.on('uncaughtException', () => console.log('handler ran'));
setTimeout(() => {
  throw new Error('original');
}, 1);
