// A SIGINT listener takes the signal: the run goes on and ends with the script's code.
const keepAlive = setInterval(() => {}, 1000);
process.on('SIGINT', () => {
  console.log('got SIGINT');
  clearInterval(keepAlive);
  process.exitCode = 7;
});
console.log('ready');
