// JSON benchmark, run by script-runner and by Node.js 20: JSON.parse and JSON.stringify of a
// message of about 8 KiB (an array of small records with strings, numbers, nesting), the
// kind of text that crosses the page bridge and HTTP bodies. Each text parsed makes a few
// hundred small objects, so the allocator shows here as much as the engine. An argument N
// (default 1) scales the counts. Prints "<name> <figure>" in operations per second.
'use strict';

const scale = Number(process.argv[2]) || 1;
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

const records = [];
for (let i = 0; i < 64; i++) {
  records.push({ id: i, name: `item-${i}`, score: i * 1.25, tags: ['a', 'bc', `t${i % 7}`], active: i % 3 === 0,
                 owner: { login: `user${i % 11}`, since: 1700000000 + i } });
}
const message = { kind: 'list', page: 1, total: records.length, records };
const text = JSON.stringify(message);

function rate(name, count, body) {
  const start = process.hrtime.bigint();
  let keep = 0;
  for (let i = 0; i < count; i++) keep += body();
  if (keep < 0) throw new Error('unreachable');
  console.log(`${name} ${(count / seconds(start)).toFixed(0)}`);
}

rate('json_parse', 4000 * scale, () => JSON.parse(text).records.length);
rate('json_stringify', 4000 * scale, () => JSON.stringify(message).length);
