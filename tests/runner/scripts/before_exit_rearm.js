// "beforeExit" comes again after a listener schedules new work, then "exit" once.
let rounds = 0;
process.on('beforeExit', (code) => {
  console.log(`beforeExit ${code}`);
  if (++rounds < 3) setTimeout(() => console.log(`work ${rounds}`), 1);
});
process.on('exit', (code) => console.log(`exit ${code}`));
process.exitCode = 4;
