// oracle: node
// Many timers: of 3,000 timeouts with one delay, the fifth left after the others are
// cleared run in creation order; clearing most of a large set, then setting more, loses
// and revives none; a refreshed timeout runs after one due before its new time.
const out = [];
const ran = [];
const many = [];
for (let i = 0; i < 3000; ++i) many.push(setTimeout(() => ran.push(i), 1));
many.forEach((t, i) => { if (i % 5 !== 0) clearTimeout(t); });
for (let i = 3000; i < 3010; ++i) setTimeout(() => ran.push(i), 1);

const refreshed = setTimeout(() => out.push('refreshed'), 80);
setTimeout(() => refreshed.refresh(), 50);
setTimeout(() => out.push('due at 110'), 110);

setTimeout(() => {
  const expected = [];
  for (let i = 0; i < 3000; i += 5) expected.push(i);
  for (let i = 3000; i < 3010; ++i) expected.push(i);
  out.push(`ran ${ran.length}, in order: ${JSON.stringify(ran) === JSON.stringify(expected)}`);
  console.log(out.join('\n'));
}, 300);
