// process.exit emits "exit" once and nothing after it runs.
process.on('exit', (code) => console.log(`exit ${code}`));
setTimeout(() => console.log('timer ran'), 1);
process.exit(3);
console.log('after exit');
