// oracle: node
// A timer handle's ref, unref and refresh answer the handle itself, so a handle kept from
// a chain still clears its timer; refresh inside the timer's own callback re-arms it. A
// callback's `this` is its handle, so an interval can stop itself.
const rows = [];
const interval = setInterval(() => rows.push('cleared interval fired'), 1);
const kept = interval.unref();
rows.push(`unref answers the handle: ${kept === interval}`);
rows.push(`ref answers the handle: ${interval.ref() === interval}`);
rows.push(`hasRef after ref: ${interval.hasRef()}`);
rows.push(`refresh answers the handle: ${interval.refresh() === interval}`);
clearInterval(kept);
const immediate = setImmediate(() => {});
rows.push(`immediate unref answers the handle: ${immediate.unref() === immediate}`);
clearImmediate(immediate);

let fired = 0;
const again = setTimeout(() => {
  fired += 1;
  if (fired === 1) again.refresh();
  else finish();
}, 1);
function finish() {
  rows.push(`refreshed in its callback: fired ${fired} times`);
  // The unref'd chain keeps nothing alive: the program ends after the next line.
  setTimeout(() => rows.push('unref chain timeout fired'), 1).unref();
  console.log(rows.join('\n'));
}

const thisRows = [];
const timeout = setTimeout(function () {
  thisRows.push(`timeout this is its handle: ${this === timeout}, a ${this.constructor.name}`);
}, 1);
const soon = setImmediate(function () {
  thisRows.push(`immediate this is its handle: ${this === soon}, an ${this.constructor.name}`);
});
let selfCalls = 0;
const selfStopping = setInterval(function () {
  selfCalls += 1;
  if (selfCalls === 3) clearInterval(this);
}, 1);
// Only a failure needs this: an interval that cannot stop itself would hold the program.
setTimeout(() => clearInterval(selfStopping), 1000).unref();
process.on('exit', () => {
  thisRows.push(`interval stopped by clearInterval(this) after ${selfCalls} calls`);
  console.log(thisRows.sort().join('\n'));  // the timeout and the immediate race
});
