// Drives the tracker against the test's collector (COLLECTOR_RECORD names its record):
// first open answered 500 then 204, argument conversions, user properties, batches,
// engagement time and a new session.
const assert = require('assert');
const fs = require('fs');

const record = process.env.COLLECTOR_RECORD;
const marker = process.env.APPDATA + '/app/analytics_client_id.first_open_pending';
const received = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).length : 0);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
async function until(done, what) {
  const end = Date.now() + 60000;
  while (!done() && Date.now() < end) await sleep(25);
  assert.ok(done(), 'timed out waiting for ' + what);
}

(async () => {
  const tracker = await import('tracker');
  assert.strictEqual(tracker.init({
    measurementId: 'G-TEST 1&x', apiSecret: process.env.TEST_SECRET, debug: 'yes', debugMode: 1,
    proxy: { host: '', port: 8080 },
  }), null);
  assert.ok(fs.existsSync(marker), 'a first start leaves the marker');
  // A relay host is refused and the configuration stays.
  assert.throws(() => tracker.init({ measurementId: 'G-OTHER', proxy: { host: 'relay', port: 1 } }),
                { name: 'TypeError', message: 'analytics verification relay is unavailable in shipping builds' });
  tracker.setAppTitle('Plim Test');
  tracker.setUserProperty('tier', 7);
  assert.throws(() => tracker.setUserProperties({ a: 'x', b: 2 }), /type must be string, but is number/);
  assert.throws(() => tracker.setUserProperties(['x']), /cannot use key\(\) for non-object iterators/);
  tracker.setUserProperties([]);

  // The first open goes out with the first event, once while it is in flight; it is answered 500.
  tracker.fireEvent('first', { n: 5, f: 2.5, list: [1, 'a', [true]], language: 'xx', nested: { z: null } });
  tracker.fireEvent('first-again', 3);
  await until(() => received() >= 3, 'the first batch');
  await sleep(300);
  assert.ok(fs.existsSync(marker), 'an undelivered first open keeps the marker');

  // Sent again with the next event, and delivered: the marker goes.
  tracker.pageView('settings');
  await until(() => !fs.existsSync(marker), 'the marker to go');
  tracker.fireEvents([{ name: 'batch-a', params: { k: 1 } }, { params: 'ignored' }]);
  tracker.fireEvents('not a list');
  await until(() => received() >= 6, 'the batch');

  // Leaving the active state flushes the engagement time once; a session start flushes
  // what was counted before it and then reports the new session. The spans measured around
  // the calls bound what each report may carry, however slowly the timers fire.
  const firstStart = nowMs();
  tracker.setActive(true);
  await sleep(250);
  tracker.setActive(false);
  const firstEnd = nowMs();
  tracker.setActive(false);
  const secondStart = nowMs();
  tracker.setActive(true);
  await sleep(100);
  const sessionStart = nowMs();
  tracker.startSession();
  const sessionEnd = nowMs();
  console.log('spans ' + JSON.stringify({
    first: firstEnd - firstStart, second: sessionEnd - secondStart, session: sessionEnd - sessionStart,
  }));
  await until(() => received() >= 9, 'engagement and the session start');
  console.log('requests sent');
})().catch((e) => {
  console.log('FAILED', e && e.stack || e);
  process.exitCode = 1;
});
