#pragma once

// Helpers shared by the QuickjsMgr translation units.
#include <quickjs.h>

#include <filesystem>
#include <optional>
#include <string>

#include "nodecompat/core/microtasks.h"
#include "engine/value.h"
#include "script/quickjs_mgr.h"

namespace quickjs_mgr {

// Every loop turn the host starts: at most 1000 queued callbacks, about 1 ms of draining,
// so that a long chain of promise jobs still lets the window's frame (bridge messages,
// the update export) run between turns. Cut or not, the microtasks keep their order, and
// the checkpoint after each callback of a turn always empties the queues.
inline constexpr NodeCompat::Qjs::MicrotaskBudget kTurnBudget{1000, 1.0};

// A script exception taken out of its context: the engine's string form of the thrown
// value, and the frames of its "stack" text when that is truthy (else empty): a stack's
// first line that repeats the string form is left out.
struct ScriptError {
  std::string text;
  std::string stack;
};
ScriptError take_script_error(JSContext* ctx);

// Error lines of the host: "[Qjs] Exception: {}\n{}" for an error with a stack (nothing
// without one), "[Qjs] Exception: {}" for a native exception.
void log_script_exception(JSContext* ctx);
void log_native_exception(const std::exception& e);
// The plain-words line after an entry that could not be loaded: the start stops there.
void log_entry_refused(const std::string& entry);

// Once the host took a process.exit of the context, the script unwinds with an
// uncatchable error: that error is no failure, and it is dropped unlogged. Answers whether
// the pending exception was that error and is dropped.
bool drop_exit_unwind(JSContext* ctx);
// The script gate is shut (a process.exit took effect, or a fatal error is ending the
// context): none of the entry's functions and none of the page's invokes or events reach
// its scripts any more.
bool script_exiting(JSContext* ctx);

// The engine's JSON serialisation of a value as text ("undefined" when it gives
// undefined); a failing serialisation throws qjs::exception.
std::string json_text(JSContext* ctx, JSValueConst value);

// A present export: neither undefined nor null.
inline bool present(const qjs::Value& v) { return !v.isNullish(); }

// The whole file when `path` names a regular file (links followed) that can be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);
// UTF-8 text of a path with every "\\" made "/".
std::string path_to_utf8(const std::filesystem::path& path);
// The embedded file system's compiled artifact, then its source, for a module name.
std::optional<ModuleSource> resolve_vfs_artifact(std::string_view specifier, const std::vector<std::string>& roots);
std::optional<ModuleSource> resolve_vfs_source(std::string_view specifier, const std::vector<std::string>& roots);
// The payload of a compiled module after the Node layer's artifact check; throws
// std::runtime_error "SORNQBC validation failed: <reason>".
std::vector<uint8_t> artifact_payload(const ModuleSource& source);

// The running executable (argv[0] made absolute when the kernel's record is unreadable).
std::filesystem::path executable_path_from(const char* argv0);

}  // namespace quickjs_mgr
