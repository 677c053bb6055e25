// oracle: node
// An error thrown by a timer and an unhandled rejection with no "unhandledRejection"
// listener both reach "uncaughtExceptionMonitor" and then "uncaughtException", with
// their origins; the run goes on.
const seen = [];
process.on('uncaughtExceptionMonitor', (err, origin) => seen.push(`monitor ${err.message} ${origin}`));
process.on('uncaughtException', (err, origin) => seen.push(`handler ${err.message} ${origin}`));
setTimeout(() => {
  throw new Error('from timer');
}, 1);
setTimeout(() => {
  Promise.reject(new Error('rejected'));
}, 60);
setTimeout(() => {
  process.nextTick(() => {
    throw new Error('from tick');
  });
  process.nextTick(() => seen.push('next tick still runs'));
}, 120);
setTimeout(() => console.log(seen.join('\n')), 240);
