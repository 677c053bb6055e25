// process.exit emits "exit" once and hands the code to the host; the rest of the running
// script and everything it queued never run.
process.on('exit', (code) => console.log(`exit ${code}`));
setTimeout(() => console.log('timer ran'), 1);
process.exit(3);
console.log('after exit');
