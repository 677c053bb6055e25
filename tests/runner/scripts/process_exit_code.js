// process.exit emits "exit" once and hands the code to the host, which stops the run
// before the next turn; the rest of the running script still runs.
process.on('exit', (code) => console.log(`exit ${code}`));
setTimeout(() => console.log('timer ran'), 1);
process.exit(3);
console.log('after exit');
