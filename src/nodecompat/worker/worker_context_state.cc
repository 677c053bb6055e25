/*
 * Keeps what worker_threads knows about each JS context in one thread-local map from the context
 * to a record of optional parts. The plain lookups leave the map alone, while the functions that
 * store or make something add the record on demand. The erase, forget and drop functions clear
 * their own part and remove the record once its last part is gone. The records hold JS values, so
 * a context's parts have to be cleared while that context still exists.
 */
#include "nodecompat/worker/worker_context_state.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/qjs.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/worker/qjs_worker.h"
#include "nodecompat/worker/worker_port_registry.h"

namespace NodeCompat::Qjs {

namespace {

// Everything worker_threads keeps for one context. Only the thread that runs the context
// touches it, so it needs no lock.
struct ContextTables {
  // An unset optional means "never made", which differs from a table with no entries: a context
  // with an empty worker table still keeps its record and its owner token.
  std::optional<WorkerTable> workers;
  std::optional<WorkerIdentity> identity;
  std::optional<EnvironmentData> environment;
  std::map<int32_t, qjs::Value> port_objects;
  std::map<int32_t, qjs::Value> broadcast_objects;
  qjs::Value message_port_proto;
  qjs::Value broadcast_proto;

  // A cached prototype alone keeps the record, so it can outlive the last port until
  // drop_port_tables runs.
  bool empty() const {
    return !workers && !identity && !environment && port_objects.empty() && broadcast_objects.empty() &&
           message_port_proto.isUndefined() && broadcast_proto.isUndefined();
  }
};

// Being per thread, a lookup from another thread finds nothing, even for a valid context.
thread_local std::unordered_map<JSContext*, ContextTables> context_tables;

std::unordered_map<JSContext*, ContextTables>& all_tables() { return context_tables; }

// The pointer survives insertions for other contexts, since unordered_map does not move its
// elements, but not the erase in drop_if_empty.
ContextTables* find_tables(JSContext* ctx) {
  auto& tables = all_tables();
  auto it = tables.find(ctx);
  return it == tables.end() ? nullptr : &it->second;
}

// Inserts an empty record when there is none, so pure lookups go through find_tables instead.
ContextTables& tables_of(JSContext* ctx) { return all_tables()[ctx]; }

// May destroy the record, so callers do this last and do not touch their ContextTables pointer
// afterwards.
void drop_if_empty(JSContext* ctx) {
  auto& tables = all_tables();
  auto it = tables.find(ctx);
  if (it != tables.end() && it->second.empty()) tables.erase(it);
}

}  // namespace

EnvironmentData copy_environment_data(const EnvironmentData& data) {
  EnvironmentData copy;
  for (const auto& [key, value] : data) copy.emplace(key, value.copy_value());
  return copy;
}

std::shared_ptr<qjs::Context> shared_context(JSContext* ctx) {
  LoopState* state = find_loop_state(ctx);
  // The lock gives null once the context's owner is gone, so an expired context ends in the same
  // exception as one without a loop state.
  std::shared_ptr<qjs::Context> context = state ? state->owner.lock() : nullptr;
  if (!context) throw std::runtime_error("worker_threads: the context has no loop state");
  return context;
}

WorkerTable& get_worker_table(JSContext* ctx) {
  ContextTables& tables = tables_of(ctx);
  if (!tables.workers) {
    WorkerTable table;
    // If this throws, no table has been stored yet, and the next call tries again.
    table.owner_token = QjsWorker::QjsWorker::allocateOwnerToken();
    tables.workers = std::move(table);
  }
  return *tables.workers;
}

WorkerTable* find_worker_table(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  return tables && tables->workers ? &*tables->workers : nullptr;
}

void erase_worker_table(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  if (!tables || !tables->workers) return;
  // The table is moved out first and its JS values are freed on return, when the map no longer
  // refers to them.
  std::optional<WorkerTable> gone = std::exchange(tables->workers, std::nullopt);
  drop_if_empty(ctx);
}

const WorkerIdentity* find_worker_identity(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  return tables && tables->identity ? &*tables->identity : nullptr;
}

void installWorkerIdentity(const std::shared_ptr<qjs::Context>& context, WorkerIdentity identity) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  mark_worker_context(ctx);
  ContextTables& tables = tables_of(ctx);
  // Copied before the identity is moved from. The context gets its own data, so later changes
  // through environment_data() do not reach the identity's copy.
  tables.environment = copy_environment_data(identity.environment_data);
  tables.identity = std::move(identity);
}

// Ports, prototypes and the worker table are left in place, and the record stays as long as one of
// them does. The identity holds JS values, so threadMain calls this before it lets go of the
// context.
void erase_worker_context_data(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  if (!tables) return;
  tables->environment.reset();
  tables->identity.reset();
  drop_if_empty(ctx);
}

EnvironmentData* find_environment_data(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  return tables && tables->environment ? &*tables->environment : nullptr;
}

EnvironmentData& environment_data(JSContext* ctx) {
  ContextTables& tables = tables_of(ctx);
  if (!tables.environment) tables.environment.emplace();
  return *tables.environment;
}

void erase_environment_data(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  if (!tables) return;
  tables->environment.reset();
  drop_if_empty(ctx);
}

// Asking again for the same id gives the same object, which find_port_id relies on. Before the
// prototype is cached the port is a plain event emitter, and set_prototype_caches upgrades it
// later.
qjs::Value get_port_object(const std::shared_ptr<qjs::Context>& context, int32_t port_id) {
  JSContext* ctx = context->ctx;
  if (ContextTables* tables = find_tables(ctx)) {
    auto it = tables->port_objects.find(port_id);
    if (it != tables->port_objects.end()) return it->second;
  }
  qjs::Value port = new_event_emitter(context);
  qjs::Value proto = message_port_prototype(ctx);
  // A failure here leaves neither a table entry nor a handle behind.
  if (proto.isObject() && JS_SetPrototype(ctx, port.get(), proto.get()) < 0) throw qjs::exception(ctx);
  tables_of(ctx).port_objects[port_id] = port;
  // Unreferenced until something listens for its messages (the port's script class refs it).
  set_port_ref(port_id, ctx, false);
  register_handle(ctx, HandleKind::MessagePort, port_id, false, true);
  return port;
}

int32_t find_port_id(JSContext* ctx, JSValueConst object) {
  if (!JS_IsObject(object)) return 0;
  ContextTables* tables = find_tables(ctx);
  if (!tables) return 0;
  for (const auto& [id, port] : tables->port_objects) {
    // Compares object identity; the check above ensures that both values carry a pointer.
    if (JS_VALUE_GET_PTR(port.get()) == JS_VALUE_GET_PTR(object)) return id;
  }
  return 0;
}

bool forget_port_object(JSContext* ctx, int32_t port_id) {
  ContextTables* tables = find_tables(ctx);
  if (!tables) return false;
  auto it = tables->port_objects.find(port_id);
  if (it == tables->port_objects.end()) return false;
  // Keeps the object alive past the erase; it is freed on return, after its handle is released.
  qjs::Value gone = std::move(it->second);
  tables->port_objects.erase(it);
  release_handle(ctx, HandleKind::MessagePort, port_id);
  drop_if_empty(ctx);
  return true;
}

// Gives undefined for an unknown id, where get_port_object would make the port.
qjs::Value find_port_object(JSContext* ctx, int32_t port_id) {
  ContextTables* tables = find_tables(ctx);
  if (!tables) return {};
  auto it = tables->port_objects.find(port_id);
  return it == tables->port_objects.end() ? qjs::Value() : it->second;
}

void store_broadcast_object(JSContext* ctx, int32_t channel_id, qjs::Value object) {
  tables_of(ctx).broadcast_objects[channel_id] = std::move(object);
}

qjs::Value find_broadcast_object(JSContext* ctx, int32_t channel_id) {
  ContextTables* tables = find_tables(ctx);
  if (!tables) return {};
  auto it = tables->broadcast_objects.find(channel_id);
  return it == tables->broadcast_objects.end() ? qjs::Value() : it->second;
}

// Unlike forget_port_object, this releases no handle; drop_port_tables does so only for channels
// still in the table.
bool forget_broadcast_object(JSContext* ctx, int32_t channel_id) {
  ContextTables* tables = find_tables(ctx);
  if (!tables) return false;
  auto it = tables->broadcast_objects.find(channel_id);
  if (it == tables->broadcast_objects.end()) return false;
  qjs::Value gone = std::move(it->second);
  tables->broadcast_objects.erase(it);
  drop_if_empty(ctx);
  return true;
}

void set_prototype_caches(JSContext* ctx, qjs::Value message_port_proto, qjs::Value broadcast_proto) {
  ContextTables& tables = tables_of(ctx);
  // Ports can arrive before the context's first module build (a worker's workerData is
  // read first); they get the class then, or they would have no MessagePort methods.
  if (tables.message_port_proto.isUndefined() && message_port_proto.isObject()) {
    // Runs before the cache is assigned, so if a port fails the cache stays undefined and the next
    // call goes through the ports again.
    for (auto& [id, port] : tables.port_objects) {
      if (JS_SetPrototype(ctx, port.get(), message_port_proto.get()) < 0) throw qjs::exception(ctx);
    }
  }
  tables.message_port_proto = std::move(message_port_proto);
  tables.broadcast_proto = std::move(broadcast_proto);
}

qjs::Value message_port_prototype(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  return tables ? tables->message_port_proto : qjs::Value();
}

qjs::Value broadcast_channel_prototype(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  return tables ? tables->broadcast_proto : qjs::Value();
}

void drop_port_tables(JSContext* ctx) {
  ContextTables* tables = find_tables(ctx);
  if (!tables) return;
  // Both tables are emptied before any handle is released, and the objects themselves are freed on
  // return. Worker table, identity and environment data are not touched.
  auto ports = std::exchange(tables->port_objects, {});
  auto channels = std::exchange(tables->broadcast_objects, {});
  for (const auto& [id, object] : ports) release_handle(ctx, HandleKind::MessagePort, id);
  for (const auto& [id, object] : channels) release_handle(ctx, HandleKind::BroadcastChannel, id);
  tables->message_port_proto = {};
  tables->broadcast_proto = {};
  drop_if_empty(ctx);
}

}  // namespace NodeCompat::Qjs
