#pragma once

// The `plim:sqlite` script module: `open`, `exec`, `execute` and `close` over one
// StorageService per engine context. Every failure reaches the script as an Error whose
// `code` is a SQLite result code and whose `message` is SQLite's text for it (1 with
// "SQLite operation failed" for any other native failure).
#include <memory>

#include "engine/qjs_fwd.h"

// Creates the context's service (a second install keeps the first one) and declares the
// module. Throws Yelt::Storage::SqliteError when SQLite cannot be initialised.
void install_sqlite_module(std::shared_ptr<qjs::Context> context);
// Destroys the context's service, closing every database its scripts left open.
void teardown_sqlite_module(JSContext* ctx);
