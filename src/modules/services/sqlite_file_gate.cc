#include "modules/services/sqlite_file_gate.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "modules/services/sqlite_error.h"

namespace Yelt::Storage {

namespace {

constexpr const char* kVfsName = "plim-regular-files";

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_gate{};

// Judged by name, never by opening the file: SQLite's locks are POSIX locks, which belong
// to the process and the file, so closing any descriptor of a database this process has
// open would drop every lock its connections hold on it, and another process could then
// write in the middle of a transaction or delete a live WAL.
bool names_special_file(const char* name) {
  struct stat st {};
  return stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

int gate_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (name && names_special_file(name)) {
    file->pMethods = nullptr;  // SQLite closes nothing after a failed open
    return SQLITE_CANTOPEN;
  }
  return g_base->xOpen(g_base, name, file, flags, out_flags);
}

const char* register_gate() {
  g_base = sqlite3_vfs_find(nullptr);
  if (!g_base) throw SqliteError(SQLITE_ERROR);
  // Every other method is the default layer's own; they never tell the two apart.
  g_gate = *g_base;
  g_gate.pNext = nullptr;
  g_gate.zName = kVfsName;
  g_gate.xOpen = gate_open;
  const int rc = sqlite3_vfs_register(&g_gate, 0);
  if (rc != SQLITE_OK) throw SqliteError(rc);
  return kVfsName;
}

int authorize(void*, int action, const char* file, const char*, const char*, const char*) {
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  if (!file || std::strncmp(file, "file:", 5) == 0) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace

const char* regular_file_vfs_name() {
  static const char* const name = register_gate();
  return name;
}

void keep_attach_on_regular_files(sqlite3* db) { sqlite3_set_authorizer(db, authorize, nullptr); }

}  // namespace Yelt::Storage
