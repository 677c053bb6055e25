// One event to a collector whose certificate the trust store does not know; the test reads
// the log lines. The delivery handlers run on the client's thread, so the script waits.
(async () => {
  const tracker = await import('tracker');
  tracker.init({ measurementId: 'G-TEST', apiSecret: process.env.TEST_SECRET });
  tracker.fireEvent('lost');
  await new Promise((resolve) => setTimeout(resolve, 3000));
  console.log('done');
})();
