// The script of dns_lookup_bench, run unchanged under script-runner and under Node.js 20:
// 1000 dns.lookup calls of "localhost" issued together (the hosts file answers, so no
// query leaves the machine), and the same lookups called back one after another. Prints
// "<name> <figure>" lines in lookups per second.
const dns = require('dns');

const rounds = 5;
const count = 1000;

// The best of `rounds` runs, in seconds.
async function best(fn) {
  let seconds = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = performance.now();
    await fn();
    seconds = Math.min(seconds, (performance.now() - t0) / 1000);
  }
  return seconds;
}

const lookup = (host) => new Promise((resolve, reject) => {
  dns.lookup(host, (err, address) => (err ? reject(err) : resolve(address)));
});

async function main() {
  const parallel = () => Promise.all(Array.from({ length: count }, () => lookup('localhost')));
  console.log('1000 parallel lookup ' + (count / await best(parallel)).toFixed(0));
  const sequence = async () => {
    for (let i = 0; i < count; ++i) await lookup('localhost');
  };
  console.log('lookup in sequence ' + (count / await best(sequence)).toFixed(0));
}

// The explicit exit ends a run in a host too, whose main context outlives its work.
main().then(() => process.exit(0));
