// Writes far more than a pipe holds, so a reader that goes away leaves writes failing.
const line = 'x'.repeat(8191) + '\n';
for (let i = 0; i < 256; i++) process.stdout.write(line);
