// Three events outside validation mode, then three in it, all in flight at once, to a
// collector whose answers have no bound. The host's output goes to the file HOST_OUT: once
// it shows the outcome of all six requests, prints the host's resident memory after `init`
// and its peak since.
const assert = require('assert');
const fs = require('fs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const outcomes = () =>
  (fs.readFileSync(process.env.HOST_OUT, 'utf8').match(/\[Tracker\] (delivered|send failed|Validation)/g) || []).length;
const statusBytes = (field) => {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(field + ':'));
  return Number(/(\d+) kB/.exec(line)[1]) * 1024;
};

(async () => {
  const tracker = await import('tracker');
  // A declared existing user: no first-open report, so exactly these six requests go out.
  const config = { measurementId: 'G-TEST', apiSecret: process.env.TEST_SECRET, existingUser: true };
  tracker.init(config);
  const before = statusBytes('VmRSS');
  for (const name of ['plain-1', 'plain-2', 'plain-3']) tracker.fireEvent(name);
  tracker.init({ ...config, debug: true });
  for (const name of ['validated-1', 'validated-2', 'validated-3']) tracker.fireEvent(name);
  const end = Date.now() + 60000;
  while (outcomes() < 6 && Date.now() < end) await sleep(25);
  assert.strictEqual(outcomes(), 6, 'every request ends');
  console.log('memory ' + JSON.stringify({ before, peak: statusBytes('VmHWM') }));
})().catch((e) => {
  console.log('FAILED', e && e.stack || e);
  process.exitCode = 1;
});
