#pragma once

#include <quickjs.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/value.h"
#include "nodecompat/worker/message.h"

namespace qjs {
class Context;
}

// The owner side of a worker: the native behind `new Worker(...)`, the object's own
// methods, and the delivery of the worker's events in the owner's loop turn.
namespace NodeCompat::Qjs {

// Starts a worker from an entry (a path, a "file://" URL, a "vfs:" path or, with
// options.eval, source text) and returns its Worker object. Bad input fails before any
// thread starts.
qjs::Value create_worker(const std::shared_ptr<qjs::Context>& context, JSValueConst entry, JSValueConst options);

// Delivers the context's queued worker events ('message', 'error', 'exit'); answers how
// many were taken.
int drain_worker_events(const std::shared_ptr<qjs::Context>& context);
bool has_pending_worker_events(JSContext* ctx);

// An entry text whose normalised form names an embedded file, as a "vfs://" path; a text
// that already is a "vfs:" path unchanged.
std::optional<std::string> map_worker_spec_to_vfs(const std::string& entry);
struct VfsWorkerSpec {
  std::string path;      // "vfs://..."
  std::string base_dir;  // its folder, "vfs://" at the top
};
std::optional<VfsWorkerSpec> parse_vfs_worker_spec(const std::string& entry);
// A disk entry made absolute against `base` (the creator's module root or the current
// directory) and normalised.
std::filesystem::path resolve_worker_disk_path(const std::string& entry, const std::filesystem::path& base);
// A number that is finite and not negative; anything else reads as 0.
double read_resource_limit_mb(JSContext* ctx, JSValueConst limits, const char* key);
// options.workerData with options.transferList as one shared message; none without
// workerData.
std::shared_ptr<Message> serialise_worker_data(const std::shared_ptr<qjs::Context>& context, JSValueConst options);

}  // namespace NodeCompat::Qjs
