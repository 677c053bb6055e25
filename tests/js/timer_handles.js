// oracle: node
// A timer handle's ref, unref and refresh answer the handle itself, so a handle kept from
// a chain still clears its timer; refresh inside the timer's own callback re-arms it.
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
