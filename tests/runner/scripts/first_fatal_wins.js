// Two timers of one drain both throw with no listener: the first error is the fatal one.
setTimeout(() => {
  throw new Error('first failure');
}, 1);
setTimeout(() => {
  throw new Error('second failure');
}, 1);
