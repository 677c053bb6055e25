#pragma once

struct sqlite3;

namespace Yelt::Storage {

// The one place where the service's connections meet files. SQLite opens every file it
// uses by name and reads it as a database or journal: a FIFO would hold the script
// thread for good (and SQLite ignores signals while it waits), a device would be read
// or written as if it were a database. Every connection of the service therefore opens
// its files through a file layer ("plim-regular-files") that is the system's default
// layer, except that a named file which exists must be a regular file (links followed):
// anything else fails with SQLITE_CANTOPEN before SQLite's own open sees it. A missing
// file is SQLite's to create. The check applies alike to the main database, its journals
// and every database that ATTACH (or VACUUM INTO) opens.
//
// Registers the layer on first use; throws SqliteError when it cannot be registered.
const char* regular_file_vfs_name();

// Keeps ATTACH (and VACUUM INTO) on that layer: a file name that SQLite would read as a
// URI ("file:...") could name another file layer ("vfs=unix") and bypass the check, so
// such a name, and a name given as an expression that cannot be seen before it runs, is
// refused (SQLITE_AUTH). Installed on every connection by the service.
void keep_attach_on_regular_files(sqlite3* db);

}  // namespace Yelt::Storage
