// Writes where descriptors 0-2 lead to the file named by the first argument, then whether
// stdin ended, then writes a line to stdout and stderr. The SIGINT listener makes the
// runner open its signal descriptor as it would in an application.
const fs = require('fs');
const out = process.argv[2];
const onSigint = () => {};
process.on('SIGINT', onSigint);
const links = [0, 1, 2].map((fd) => fd + '=' + fs.readlinkSync('/proc/self/fd/' + fd));
fs.writeFileSync(out, links.join('\n') + '\n');
process.stdin.on('data', (d) => fs.appendFileSync(out, 'stdin data ' + d.length + '\n'));
process.stdin.on('end', () => {
  fs.appendFileSync(out, 'stdin end\n');
  console.log('a line on stdout');
  console.error('a line on stderr');
  process.off('SIGINT', onSigint);
});
