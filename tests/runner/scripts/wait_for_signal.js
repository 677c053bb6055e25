// Keeps the loop alive and says when it is ready for a signal.
setInterval(() => {}, 1000);
console.log('ready');
