// SQL text that names files, and statements that throw after SQLite applied their changes,
// run the way an application runs them. The test's own folder holds a FIFO and a link to
// /dev/zero.
import { open, exec, execute, close } from 'plim:sqlite';

const dir = process.env.PLIM_SQLITE_TEST_DIR;
const code = (f) => {
  try {
    f();
    return 0;
  } catch (e) {
    return e.code;
  }
};

const memory = open(':memory:');
globalThis.attached = [`${dir}/fifo.db`, `${dir}/zero.db`, '/dev/zero', '/dev/null']
  .map((name) => code(() => exec(memory, `ATTACH DATABASE '${name}' AS x; CREATE TABLE x.q(a)`)))
  .concat([code(() => exec(memory, `ATTACH DATABASE 'file:${dir}/fifo.db?mode=ro' AS f`))])
  .join();
close(memory);

const db = open(`${dir}/rows.db`);
exec(db, 'CREATE TABLE t(x INTEGER)');
execute(db, 'INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 20000) SELECT 0 FROM c',
        [], 'run');
const state = () => JSON.stringify(execute(db, 'SELECT count(*) AS n, sum(x) AS s FROM t', [], 'get'));
globalThis.failed = [
  code(() => execute(db, 'UPDATE t SET x = x + 1 RETURNING x', [], 'run')),
  code(() => execute(db, 'DELETE FROM t RETURNING x', [], 'all')),
  state(),
  JSON.stringify(execute(db, 'SELECT rowid AS r FROM t ORDER BY rowid', [], 'get')),
].join();
close(db);
globalThis.__cli_exit_code = 0;
globalThis.__cli_done = true;
export function update() {}
