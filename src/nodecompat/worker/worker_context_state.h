#pragma once

#include <quickjs.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/value.h"
#include "nodecompat/worker/message.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

// Serialised values by key. Each value keeps the shared memory its bytes name alive.
using EnvironmentData = std::unordered_map<std::string, Message>;
EnvironmentData copy_environment_data(const EnvironmentData& data);

// One Worker object created in this context.
struct WorkerEntry {
  int32_t id = 0;
  qjs::Value worker;
  std::vector<qjs::Value> terminate_resolvers;
  // Its exit is being delivered: a terminate() from then on (an 'exit' listener's) has
  // nothing left to wait for.
  bool exited = false;
};

struct WorkerTable {
  uint64_t owner_token = 0;
  std::map<int32_t, WorkerEntry> workers;
};

// What a worker context knows about itself.
struct WorkerIdentity {
  int32_t thread_id = 0;
  int32_t parent_port_emitter = 0;
  qjs::Value parent_port;
  qjs::Value worker_data;
  qjs::Value resource_limits;
  EnvironmentData environment_data;
};

// The shared reference to a context whose module was built (bind_loop_context); throws
// std::runtime_error when there is none.
std::shared_ptr<qjs::Context> shared_context(JSContext* ctx);

// The context's worker table, made on first use with a fresh owner token (which throws
// std::overflow_error when the token space is exhausted).
WorkerTable& get_worker_table(JSContext* ctx);
WorkerTable* find_worker_table(JSContext* ctx);
void erase_worker_table(JSContext* ctx);

const WorkerIdentity* find_worker_identity(JSContext* ctx);
void installWorkerIdentity(const std::shared_ptr<qjs::Context>& context, WorkerIdentity identity);
// Forgets the context's environment data and worker information.
void erase_worker_context_data(JSContext* ctx);

EnvironmentData* find_environment_data(JSContext* ctx);
EnvironmentData& environment_data(JSContext* ctx);
void erase_environment_data(JSContext* ctx);

// The context's MessagePort object for a port id, made (and kept alive by a referenced
// keep-alive handle) on first use. Throws qjs::exception when it cannot be made.
qjs::Value get_port_object(const std::shared_ptr<qjs::Context>& context, int32_t port_id);
// The port id whose object is exactly `object`, or 0.
int32_t find_port_id(JSContext* ctx, JSValueConst object);
// Drops the object from the table and releases its keep-alive handle; true when it was there.
bool forget_port_object(JSContext* ctx, int32_t port_id);
qjs::Value find_port_object(JSContext* ctx, int32_t port_id);

void store_broadcast_object(JSContext* ctx, int32_t channel_id, qjs::Value object);
qjs::Value find_broadcast_object(JSContext* ctx, int32_t channel_id);
bool forget_broadcast_object(JSContext* ctx, int32_t channel_id);

void set_prototype_caches(JSContext* ctx, qjs::Value message_port_proto, qjs::Value broadcast_proto);
qjs::Value message_port_prototype(JSContext* ctx);
qjs::Value broadcast_channel_prototype(JSContext* ctx);

// Releases every port and channel object of the context with its handle, and the
// prototype caches.
void drop_port_tables(JSContext* ctx);

}  // namespace NodeCompat::Qjs
