// What a user checks first: versions, arguments, the executable and the processor count.
const os = require('os');
console.log(JSON.stringify({
  versions: process.versions, argv: process.argv, execPath: process.execPath, cpus: os.cpus().length,
}));
