// The soak application's entry (scripts/soak runs it): keeps the bridge, plim:sqlite,
// plim:workspace and the clipboard busy until the program is asked to quit, and logs one
// "soak: stats" line every 30 s with what each service did and every failure it saw.
import * as plim from 'plim';
import * as sqlite from 'plim:sqlite';
import * as ws from 'plim:workspace';
import * as clipboard from 'clipboard';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

// The driver names the folder shared with its own reader process.
const folder = process.env.SOAK_WORK;
// A title cut through an emoji: its first half alone, a lone surrogate.
const cut = '\u{1F600}'.slice(0, 1);
const encoder = new TextEncoder();
const decoder = new TextDecoder();

const stats = {
  invokes: 0, surrogateInvokes: 0, pageEvents: 0, emitted: 0, emitRefused: 0,
  rowsWritten: 0, rowsRead: 0, rowsPruned: 0, wsWrites: 0, wsReads: 0,
  clipboardReads: 0, clipboardMismatches: 0, failures: 0, page: null,
};
const failures = [];
const timers = [];
let db;
let root;
let digest = null;

function failed(where, error) {
  stats.failures++;
  if (failures.length < 20) failures.push(`${where}: ${error && error.code} ${error && error.message}`);
}

function guarded(where, fn) {
  return (...args) => {
    try {
      return fn(...args);
    } catch (error) {
      failed(where, error);
      return undefined;
    }
  };
}

// One note written and the newest few read back; the table is kept to its last 2,000 rows
// so that the file, and the reader's work, stay the same size for the whole run.
const writeNote = guarded('sqlite', (text) => {
  const added = sqlite.execute(db, 'INSERT INTO notes (text, at) VALUES (?, ?)', [text, Date.now()], 'run');
  stats.rowsWritten++;
  const rows = sqlite.execute(db, 'SELECT id, text FROM notes ORDER BY id DESC LIMIT 10', [], 'all');
  stats.rowsRead += rows.length;
  if (added.lastInsertRowid % 500 === 0) {
    stats.rowsPruned += sqlite.execute(db, 'DELETE FROM notes WHERE id <= ?', [added.lastInsertRowid - 2000], 'run').changes;
  }
  return added.lastInsertRowid;
});

// The settings file rewritten whole, on the digest read just before.
const rewriteSettings = guarded('workspace', (n) => {
  const data = encoder.encode(JSON.stringify({ n, title: 'a' + cut, pad: 'x'.repeat(n % 4096) }));
  digest = ws.writeAtomic(root.handle, 'settings.json', data, { expectedDigest: digest }).digest;
  stats.wsWrites++;
  const back = ws.read(root.handle, 'settings.json', 65536);
  if (back.digest !== digest) throw Object.assign(new Error(`digest ${back.digest} after writing ${digest}`), { code: 'SOAK' });
  JSON.parse(decoder.decode(back.bytes));
  ws.list(root.handle, '', 100);
  stats.wsReads++;
});

const readClipboard = guarded('clipboard', () => {
  const text = clipboard.getText();
  stats.clipboardReads++;
  if (text !== process.env.SOAK_CLIPBOARD) stats.clipboardMismatches++;
});

export function init() {
  mkdirSync(join(folder, 'files'), { recursive: true });
  db = sqlite.open(join(folder, 'soak.db'));
  sqlite.exec(db, 'PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT, at REAL)');
  root = ws.openRoot(join(folder, 'files'));

  plim.registerHandler('soak.echo', (payload) => {
    stats.invokes++;
    if (payload && typeof payload.title === 'string' && payload.title.includes('\uFFFD')) stats.surrogateInvokes++;
    return payload;
  });
  plim.registerHandler('soak.note', (payload) => writeNote(String(payload && payload.text)));
  plim.on('soak.page', () => stats.pageEvents++);
  plim.on('soak.stats', (page) => {
    stats.page = page;
  });

  let tick = 0;
  timers.push(setInterval(() => {
    tick++;
    const sent = plim.emit('soak.tick', { tick, title: cut + 'b', pad: 'y'.repeat(tick % 2048) });
    if (sent) stats.emitted++;
    else stats.emitRefused++;
    writeNote(`script ${tick} ${cut}`);
  }, 50));
  timers.push(setInterval(() => rewriteSettings(tick), 500));
  timers.push(setInterval(readClipboard, 2000));
  timers.push(setInterval(() => {
    console.log(`soak: stats ${JSON.stringify(stats)}`);
    if (failures.length) console.log(`soak: failures ${JSON.stringify(failures.splice(0))}`);
  }, 30000));
  console.log('soak: init');
}

export function shutdown() {
  for (const t of timers) clearInterval(t);
  console.log(`soak: final ${JSON.stringify(stats)}`);
  ws.closeRoot(root.handle);
  sqlite.close(db);
}
