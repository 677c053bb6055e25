/*
 * Implements the owner's side of a worker. create_worker checks the entry and options, fills a
 * WorkerConfig, starts the worker, and returns an event emitter whose methods reach the worker by
 * owner token and id. The context's WorkerTable is the shared state: an entry is recorded at
 * creation and erased once the exit has been delivered. drain_worker_events takes the queued
 * events and emits them on the recorded object. Listeners can run arbitrary script, including
 * script that tears the table down, so code that runs after them looks the table up again instead
 * of trusting an old pointer.
 */
#include "nodecompat/worker/worker_object.h"

#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utf.h"
#include "content/vfs.h"
#include "engine/log_channel.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/worker/port_transfer.h"
#include "nodecompat/worker/qjs_worker.h"
#include "nodecompat/worker/worker_context_state.h"
#include "nodecompat/worker/worker_loader_services.h"
#include "nodecompat/worker/worker_log.h"
#include "nodecompat/worker/worker_parent_port.h"

namespace NodeCompat::Qjs {

namespace {

namespace fs = std::filesystem;
using QjsWorker::log_line;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

fs::path current_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path creator_root(const std::shared_ptr<qjs::Context>& context) {
  const WorkerLoaderServices& services = worker_loader_services();
  // Both a missing service and an empty answer lead to the current directory.
  fs::path root = services.module_root ? services.module_root(context) : fs::path();
  return root.empty() ? current_directory() : root;
}

// Paths are UTF-8 text here; an entry that is not (a lone surrogate in the script's
// string) cannot name a file.
std::string path_to_utf8(const fs::path& path) {
  const std::string text = path.string();
  if (wide_to_utf8(utf8_to_wide(text)) != text) throw std::runtime_error("Invalid UTF-16 path or environment value");
  return text;
}

bool is_object(JSValueConst v) { return JS_IsObject(v); }

// A getter on the object may throw; checked() turns that into a C++ exception, so callers need no
// test of their own.
qjs::Value property(JSContext* ctx, JSValueConst object, const char* name) {
  return qjs::Value::checked(ctx, JS_GetPropertyStr(ctx, object, name));
}

// The owner's copy of the Worker's own methods.
struct WorkerHandle {
  // Weak, because the functions that capture this handle live in the context itself; a strong
  // pointer would let the context keep itself alive.
  std::weak_ptr<qjs::Context> context;
  // Compared with the table's token, so that a handle does not act on a table belonging to another
  // owner.
  uint64_t owner;
  int32_t id;
};

qjs::Value worker_post_message(const WorkerHandle& h, qjs::Context& c, qjs::rest<qjs::Value> args) {
  JSContext* ctx = c.ctx;
  if (args.empty()) {
    JS_ThrowTypeError(ctx, "%s", "postMessage requires a message argument");
    throw qjs::exception(ctx);
  }
  std::vector<qjs::Value> transfer;
  if (args.size() > 1) {
    transfer = read_transfer_list(ctx, args[1].get(), true, "postMessage: transferList must be an Array or undefined");
  }
  std::vector<JSValueConst> list;
  // `list` only borrows the values; `transfer` owns them and must outlive the call that builds the
  // message.
  for (const qjs::Value& v : transfer) list.push_back(v.get());
  std::shared_ptr<qjs::Context> context = h.context.lock();
  if (!context) return qjs::Value(ctx, JS_NULL);
  std::optional<Message> message = build_port_message(context, args[0].get(), list);
  // No message means an exception is already pending in the context; the throw passes it on to the
  // script.
  if (!message) throw qjs::exception(ctx);
  QjsWorker::QjsWorker::postToWorker(h.owner, h.id, std::move(*message));
  return qjs::Value(ctx, JS_NULL);
}

// The promise settles when the exit is delivered, with the exit code as its value. Each call adds
// its own resolver, so two calls before the exit give two promises with the same code. If the
// entry is gone or has already exited, the promise resolves at once with undefined.
qjs::Value worker_terminate(const WorkerHandle& h, qjs::Context& c) {
  JSContext* ctx = c.ctx;
  JSValue resolvers[2];
  qjs::Value promise = qjs::Value::checked(ctx, JS_NewPromiseCapability(ctx, resolvers));
  qjs::Value resolve(ctx, resolvers[0]);
  // Never called, but JS_NewPromiseCapability hands over both functions, so this one needs an
  // owner to free it.
  qjs::Value reject(ctx, resolvers[1]);
  WorkerTable* table = find_worker_table(ctx);
  WorkerEntry* entry = nullptr;
  if (table && table->owner_token == h.owner) {
    if (auto it = table->workers.find(h.id); it != table->workers.end()) entry = &it->second;
  }
  if (entry && !entry->exited) {
    entry->terminate_resolvers.push_back(std::move(resolve));
    QjsWorker::QjsWorker::closeWorker(h.owner, h.id);
  } else {
    JSValue undefined = JS_UNDEFINED;
    qjs::Value done = qjs::Value::checked(ctx, JS_Call(ctx, resolve.get(), JS_UNDEFINED, 1, &undefined));
  }
  return promise;
}

// ref/unref touch the handle only while the worker's entry exists: after its exit a ref
// would make a handle that nothing releases.
void worker_set_ref(const WorkerHandle& h, JSContext* ctx, bool ref) {
  WorkerTable* table = find_worker_table(ctx);
  if (!table || table->owner_token != h.owner || !table->workers.count(h.id)) return;
  if (ref) {
    ref_handle(ctx, HandleKind::Worker, h.id);
  } else {
    unref_handle(ctx, HandleKind::Worker, h.id);
  }
}

// Consumes `result`. An exception is reported rather than passed up, so one failing listener does
// not stop the steps that follow it.
void call_reporting(JSContext* ctx, JSValue result) {
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

void deliver_exit(const std::shared_ptr<qjs::Context>& context, WorkerTable& table, int32_t id, int32_t code) {
  JSContext* ctx = context->ctx;
  // The terminate promises, the 'exit' listeners and the release are one event: what the
  // promises' awaiters do next runs once the worker is gone from the table.
  const ScriptCallGroup exit_event(ctx);
  std::vector<qjs::Value> resolvers;
  qjs::Value object;
  if (auto it = table.workers.find(id); it != table.workers.end()) {
    // The resolvers are moved out before any script runs, since that script may change the table
    // or destroy this entry.
    resolvers = std::move(it->second.terminate_resolvers);
    it->second.terminate_resolvers.clear();
    // Set before the listeners run: a terminate() called from an 'exit' listener then resolves at
    // once instead of adding a resolver that nothing would call.
    it->second.exited = true;
    // A counted reference, which keeps the object alive through the emit even if the entry
    // disappears meanwhile.
    object = it->second.worker;
  }
  // Copied now because `table` may no longer exist after the calls below.
  const uint64_t owner = table.owner_token;
  // The release below happens whatever the resolvers and listeners do: a throw there
  // must not leak the handle (the owner would never end) or the joined thread.
  for (qjs::Value& resolve : resolvers) {
    JSValue arg = JS_NewInt32(ctx, code);
    call_reporting(ctx, call_script(ctx, resolve.get(), JS_UNDEFINED, 1, &arg));
  }
  if (!object.isUndefined()) {
    JSValue arg = JS_NewInt32(ctx, code);
    call_reporting(ctx, emit_script_event(ctx, object.get(), "exit", 1, &arg));
  }
  release_handle(ctx, HandleKind::Worker, id);
  QjsWorker::QjsWorker::releaseWorker(owner, id);
  // The listeners may have torn the table down (the context's teardown); look again.
  if (WorkerTable* now = find_worker_table(ctx); now && now->owner_token == owner) now->workers.erase(id);
}

}  // namespace

std::optional<std::string> map_worker_spec_to_vfs(const std::string& entry) {
  if (entry.empty()) return std::nullopt;
  std::string text = forward_slashes(entry);
  if (starts_with(text, "vfs://") || starts_with(text, "vfs:")) return text;
  const std::string normalized = vfs::normalize_path(text);
  if (!normalized.empty() && vfs::Vfs::GetInstance()->read(normalized).data) return "vfs://" + normalized;
  return std::nullopt;
}

std::optional<VfsWorkerSpec> parse_vfs_worker_spec(const std::string& entry) {
  const std::string text = forward_slashes(entry);
  std::string rest;
  if (starts_with(text, "vfs://")) {
    rest = text.substr(6);
  } else if (starts_with(text, "vfs:")) {
    rest = text.substr(4);
  } else {
    return std::nullopt;
  }
  rest.erase(0, rest.find_first_not_of('/'));
  if (rest.empty()) return std::nullopt;
  const size_t slash = rest.rfind('/');
  return VfsWorkerSpec{"vfs://" + rest, slash == std::string::npos ? "vfs://" : "vfs://" + rest.substr(0, slash)};
}

// Normalisation is purely textual, so the file need not exist: "../w.js" against "/srv/app" gives
// "/srv/w.js", and symbolic links are not followed.
fs::path resolve_worker_disk_path(const std::string& entry, const fs::path& base) {
  fs::path path = fs::u8path(entry);
  if (!path.is_absolute()) path = base / path;
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  return (ec ? path : full).lexically_normal();
}

// The callers treat 0 as "no limit given". Values are not coerced, so the string "64" reads as 0,
// as do NaN and infinity. A getter that throws still fails the whole call.
double read_resource_limit_mb(JSContext* ctx, JSValueConst limits, const char* key) {
  qjs::Value v = property(ctx, limits, key);
  if (!JS_IsNumber(v.get())) return 0;
  double out = 0;
  if (JS_ToFloat64(ctx, &out, v.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  return std::isfinite(out) && out >= 0 ? out : 0;
}

std::shared_ptr<Message> serialise_worker_data(const std::shared_ptr<qjs::Context>& context, JSValueConst options) {
  JSContext* ctx = context->ctx;
  if (!is_object(options) || JS_IsFunction(ctx, options)) return nullptr;
  qjs::Value data = property(ctx, options, "workerData");
  // Only undefined means no data; null is a value and is sent. Without data the transferList is
  // not even read.
  if (data.isUndefined()) return nullptr;
  qjs::Value list = property(ctx, options, "transferList");
  // Passing false makes a null list a TypeError here, whereas postMessage accepts null as no list.
  std::vector<qjs::Value> transfer =
      read_transfer_list(ctx, list.get(), false, "Worker options.transferList must be an Array");
  std::vector<JSValueConst> values;
  for (const qjs::Value& v : transfer) values.push_back(v.get());
  std::optional<Message> message = build_port_message(context, data.get(), values);
  if (!message) throw qjs::exception(ctx);
  return std::make_shared<Message>(std::move(*message));
}

// The entry is resolved in this order: source text for eval, an embedded file, then a disk file.
// Whatever can reject the input comes before QjsWorker::create, so a throw up to there leaves no
// worker, table entry or handle behind.
qjs::Value create_worker(const std::shared_ptr<qjs::Context>& context, JSValueConst entry_value,
                         JSValueConst options) {
  JSContext* ctx = context->ctx;
  std::string entry = value_to_string(qjs::Value::dup(ctx, entry_value));
  if (entry.empty()) throw std::runtime_error("Worker requires an entry script");
  WorkerTable& table = get_worker_table(ctx);

  QjsWorker::WorkerConfig config;
  // A verified start hands its worker the same folders for code.
  const WorkerLoaderServices& services = worker_loader_services();
  // Must be filled before the entry is resolved, because the disk check below tests the path
  // against these folders.
  if (services.allowed_roots) config.allowed_roots = services.allowed_roots(ctx);
  config.owner = table.owner_token;
  config.wake_owner = ctx;
  const bool is_eval = is_object(options) && property(ctx, options, "eval").toBool();
  if (is_eval) {
    config.is_eval = true;
    // For eval the text is the program itself, so the entry gets a fixed label, and imports start
    // from the creator's root instead of a script's folder.
    config.eval_source = entry;
    config.entry = "[worker eval]";
    config.base_dir = path_to_utf8(creator_root(context));
    log_line(kLogDebug, "create eval worker bytes=", entry.size(), " base_dir=", config.base_dir);
  } else {
    // An embedded file wins over a disk file of the same name, because the disk is consulted only
    // when no vfs spec results.
    if (auto mapped = map_worker_spec_to_vfs(entry)) entry = *mapped;
    if (auto spec = parse_vfs_worker_spec(entry)) {
      config.entry = spec->path;
      config.base_dir = spec->base_dir;
      log_line(kLogDebug, "create worker spec=", entry, " resolved=", spec->path);
    } else {
      const fs::path resolved = resolve_worker_disk_path(entry, creator_root(context));
      const std::string resolved_text = path_to_utf8(resolved);
      log_line(kLogDebug, "create worker spec=", entry, " resolved=", resolved_text);
      std::error_code ec;
      // A failed existence check and a path outside the allowed folders give the same error as a
      // missing file.
      if (!fs::exists(resolved, ec) || ec || !code_path_allowed(resolved, config.allowed_roots)) {
        throw std::runtime_error("Worker entry not found: " + resolved_text);
      }
      config.entry = resolved_text;
      // The worker's relative imports start from the folder of its own script, not from the
      // creator's.
      config.base_dir = path_to_utf8(resolved.parent_path());
    }
  }

  config.worker_data = serialise_worker_data(context, options);

  if (is_object(options)) {
    qjs::Value limits = property(ctx, options, "resourceLimits");
    if (limits.isObject()) {
      config.max_old_generation_size_mb = read_resource_limit_mb(ctx, limits.get(), "maxOldGenerationSizeMb");
      config.max_young_generation_size_mb = read_resource_limit_mb(ctx, limits.get(), "maxYoungGenerationSizeMb");
      config.code_range_size_mb = read_resource_limit_mb(ctx, limits.get(), "codeRangeSizeMb");
      config.stack_size_mb = read_resource_limit_mb(ctx, limits.get(), "stackSizeMb");
      // The two heap limits are added into one byte count: 64 and 16 give 80 MB, or 83886080
      // bytes. If only one is given the other counts as 0; if neither is, memory_limit keeps its
      // default.
      const double heap_mb = config.max_old_generation_size_mb + config.max_young_generation_size_mb;
      if (heap_mb > 0) config.memory_limit = static_cast<uint64_t>(heap_mb * 1024 * 1024);
      // The cast comes after the multiplication, so fractions count: 0.5 MB gives 524288 bytes.
      if (config.stack_size_mb > 0) config.stack_size = static_cast<uint64_t>(config.stack_size_mb * 1024 * 1024);
    }
  }

  if (EnvironmentData* data = find_environment_data(ctx)) config.environment_data = copy_environment_data(*data);
  if (config.worker_data) log_line(kLogDebug, "worker data size=", config.worker_data->bytes.size());

  // The worker may post before the object below exists. Its events are queued under the owner
  // token, and drain_worker_events skips an event whose id has no entry, so the entry must be
  // recorded before the next drain.
  const auto id = static_cast<int32_t>(QjsWorker::QjsWorker::create(config));

  qjs::Value object = new_event_emitter(context);
  object.set("threadId", id);
  object.set("stdout", qjs::Value(ctx, JS_NULL));
  object.set("stderr", qjs::Value(ctx, JS_NULL));
  // The methods capture ids rather than a pointer to the entry, so they can still be called after
  // the entry has been erased.
  const WorkerHandle handle{context, table.owner_token, id};
  qjs::Context& c = *context;
  object.set("postMessage", c.newFunction(
                                [handle](qjs::Context& cc, qjs::rest<qjs::Value> args) {
                                  return worker_post_message(handle, cc, std::move(args));
                                },
                                "postMessage", 1));
  object.set("terminate", c.newFunction([handle](qjs::Context& cc) { return worker_terminate(handle, cc); },
                                        "terminate", 0));
  object.set("ref", c.newFunction([handle](qjs::Context& cc) { worker_set_ref(handle, cc.ctx, true); }, "ref", 0));
  object.set("unref",
             c.newFunction([handle](qjs::Context& cc) { worker_set_ref(handle, cc.ctx, false); }, "unref", 0));

  WorkerEntry record;
  record.id = id;
  // The table's reference keeps the Worker object and its listeners alive until exit, even if the
  // script drops its own.
  record.worker = object;
  get_worker_table(ctx).workers[id] = std::move(record);
  // Balanced by release_handle in deliver_exit.
  register_handle(ctx, HandleKind::Worker, id, true, true);
  return object;
}

// Works on one batch: events queued while listeners run wait for the next call. The count returned
// is the size of the batch, including events that were skipped.
int drain_worker_events(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  WorkerTable* table = find_worker_table(ctx);
  if (!table) return 0;
  const uint64_t owner = table->owner_token;
  std::vector<QjsWorker::WorkerEvent> events = QjsWorker::QjsWorker::takeEvents(owner);
  for (QjsWorker::WorkerEvent& event : events) {
    table = find_worker_table(ctx);  // a listener may have torn the context's workers down
    // The table is gone or belongs to another owner, so the rest of the batch has no receiver and
    // is dropped.
    if (!table || table->owner_token != owner) break;
    auto it = table->workers.find(event.worker_id);
    // No entry means the exit was already delivered; later events for that id are ignored.
    if (it == table->workers.end()) continue;
    // Copied so that the object outlives its entry should a listener cause the entry to be erased.
    qjs::Value object = it->second.worker;
    switch (event.kind) {
      case QjsWorker::WorkerEvent::kMessage: {
        // An unreadable message does not break the loop: it comes back as an Error value and is
        // still emitted as 'message'.
        qjs::Value value(ctx, read_received_message(context, event.message));
        JSValueConst arg = value.get();
        call_reporting(ctx, emit_script_event(ctx, object.get(), "message", 1, const_cast<JSValue*>(&arg)));
        break;
      }
      case QjsWorker::WorkerEvent::kError: {
        // The failure arrives as text, so a new Error is made in the owner's context to carry it.
        qjs::Value error(ctx, JS_NewError(ctx));
        error.set("message", event.error);
        JSValue arg = error.get();
        call_reporting(ctx, emit_script_event(ctx, object.get(), "error", 1, &arg));
        break;
      }
      case QjsWorker::WorkerEvent::kExit:
        deliver_exit(context, *table, event.worker_id, event.exit_code);
        break;
      default:
        break;
    }
  }
  return static_cast<int>(events.size());
}

// Only looks: nothing is taken from the queue, and no table is created for a context that has
// none.
bool has_pending_worker_events(JSContext* ctx) {
  if (!ctx) return false;
  WorkerTable* table = find_worker_table(ctx);
  return table && QjsWorker::QjsWorker::hasEvents(table->owner_token);
}

}  // namespace NodeCompat::Qjs
