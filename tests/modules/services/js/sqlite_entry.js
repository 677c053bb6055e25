// Leaves a transaction open on the test's database when the script world ends.
import { open, exec, execute } from 'plim:sqlite';

const db = open(process.env.PLIM_SQLITE_TEST_DB, { busyTimeoutMs: 0 });
exec(db, 'CREATE TABLE t(x TEXT)');
execute(db, 'INSERT INTO t VALUES (?)', ['kept'], 'run');
exec(db, 'BEGIN EXCLUSIVE');
execute(db, 'INSERT INTO t VALUES (?)', ['pending'], 'run');
globalThis.rows = execute(db, 'SELECT x FROM t ORDER BY rowid', [], 'all').map((r) => r.x).join();
globalThis.__cli_exit_code = 0;
globalThis.__cli_done = true;
export function update() {}
