// runner-options: --host-modules
// The program ends while the sampler is in a pass that lists every process: the sampler
// stops and is joined before exit tears down what it uses (clean under the sanitizers).
'use strict';
import('system_monitor').then((sm) => {
  sm.setSampleInterval(100);
  sm.setProcessesEnabled(true);
  const start = sm.snapshot().timestampMs;
  const poll = setInterval(() => {
    const s = sm.snapshot();
    if (s.timestampMs === start) return;
    clearInterval(poll);
    // A pass with processes on is most likely in progress some tens of ms from now.
    setTimeout(() => process.exit(0), 110);
  }, 5);
});
