// Request ids come from one process-wide counter that only accepted requests advance.
const ids = [
  requestAnimationFrame(42),
  requestAnimationFrame(() => {}),
  requestAnimationFrame(),
  requestAnimationFrame(function named() {}),
  requestAnimationFrame("() => {}"),
];
cancelAnimationFrame(2);
cancelAnimationFrame(99);
cancelAnimationFrame();
ids.join();
