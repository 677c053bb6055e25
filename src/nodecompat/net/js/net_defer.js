// Runs a function in the microtask phase, after the job that scheduled it.
(function defer(fn) {
  Promise.resolve().then(fn);
})
