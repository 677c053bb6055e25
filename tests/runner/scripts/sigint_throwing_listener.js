// A SIGINT listener that throws counts as no listener.
setInterval(() => {}, 1000);
process.on('SIGINT', () => {
  throw new Error('listener failed');
});
console.log('ready');
