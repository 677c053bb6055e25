/*
 * Assembles the worker_threads module object of a context from native functions and a script
 * layer. The layer is evaluated to a function, which receives the natives and the event emitter
 * class and returns the classes that the module exposes. Environment data is kept in serialized
 * form, so a set encodes the value and a get decodes a fresh one. Cleanup and the loop hooks tie
 * the workers and ports of a context to its event loop and its teardown.
 */
#include "nodecompat/worker/worker_threads_module.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "content/vfs.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/worker/broadcast_channel.h"
#include "nodecompat/worker/message_port.h"
#include "nodecompat/worker/message_serializer.h"
#include "nodecompat/worker/qjs_worker.h"
#include "nodecompat/worker/worker_context_state.h"
#include "nodecompat/worker/worker_object.h"

// Defined by the embedded-file table packed into this library (js/worker_threads.js);
// naming it keeps the table linked into every program that builds the module.
extern "C" bool nodecompat_worker_vfs_linked();

namespace NodeCompat::Qjs {

namespace {

constexpr const char* kScriptPath = "resources/js/node/worker_threads.js";

// Missing arguments are passed on as undefined, so create_worker receives both values whatever the
// script supplied.
qjs::Value create_worker_native(qjs::Context& c, qjs::rest<qjs::Value> args) {
  JSValueConst entry = args.size() > 0 ? args[0].get() : JS_UNDEFINED;
  JSValueConst options = args.size() > 1 ? args[1].get() : JS_UNDEFINED;
  return create_worker(shared_context(c.ctx), entry, options);
}

void set_environment_data(qjs::Context& c, qjs::Value key, qjs::Value value) {
  std::optional<Message> message = to_bytes(c.ctx, value.get(), {}, {});
  // Thrown before the map is touched, so a value that cannot be serialized leaves the earlier
  // entry for the key in place.
  if (!message) throw qjs::exception(c.ctx);
  environment_data(c.ctx).insert_or_assign(value_to_string(key), std::move(*message));
}

qjs::Value get_environment_data(qjs::Context& c, qjs::Value key) {
  EnvironmentData* data = find_environment_data(c.ctx);
  if (!data) return qjs::Value(c.ctx, JS_UNDEFINED);
  auto it = data->find(value_to_string(key));
  if (it == data->end()) return qjs::Value(c.ctx, JS_UNDEFINED);
  // Decoding works on a copy, which keeps the stored message intact for later reads.
  Message copy = it->second.copy_value();
  return qjs::Value::checked(c.ctx, from_bytes(c.ctx, copy));
}

// Returns the value the script evaluates to, which build_worker_threads_module then calls as a
// function. An empty text is treated as a missing script.
qjs::Value eval_script_layer(qjs::Context& c) {
  if (!nodecompat_worker_vfs_linked()) throw std::runtime_error("the worker_threads script is not linked");
  // Copied: the engine needs a NUL after the text.
  const std::string text(vfs::Vfs::GetInstance()->read(kScriptPath).text());
  if (text.empty()) throw std::runtime_error(std::string("missing builtin script ") + kScriptPath);
  return c.eval(text, "<worker_threads>");
}

}  // namespace

qjs::Value build_worker_threads_module(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  JSContext* ctx = c.ctx;
  bind_loop_context(context);  // the natives find their shared context through it
  get_worker_table(ctx);
  qjs::Value module = c.newObject();

  // A null identity marks the main thread: it gets threadId 0, a null parentPort and undefined
  // workerData.
  const WorkerIdentity* identity = find_worker_identity(ctx);
  module.set("isMainThread", identity == nullptr);
  module.set("threadId", identity ? identity->thread_id : 0);
  module.set("parentPort", identity ? identity->parent_port : qjs::Value(ctx, JS_NULL));
  module.set("workerData", identity ? identity->worker_data : qjs::Value(ctx, JS_UNDEFINED));

  // This object is not exposed on the module; it goes to the script layer, and only the two
  // environment data functions are copied across below. It must be filled before the layer is
  // called.
  qjs::Value native = c.newObject();
  native.set("createWorker", c.newFunction(&create_worker_native, "createWorker"));
  add_message_port_natives(c, native);
  add_broadcast_natives(c, native);
  native.set("setEnvironmentData", c.newFunction(&set_environment_data, "setEnvironmentData"));
  native.set("getEnvironmentData", c.newFunction(&get_environment_data, "getEnvironmentData"));

  qjs::Value layer = eval_script_layer(c);
  qjs::Value emitter_class = get_event_emitter_class(context);
  // The array only borrows these values; `native` and `emitter_class` keep them alive during the
  // call.
  JSValueConst args[] = {native.get(), emitter_class.get()};
  qjs::Value classes = qjs::Value::checked(ctx, JS_Call(ctx, layer.get(), JS_UNDEFINED, 2, args));
  for (const char* name : {"Worker", "MessagePort", "MessageChannel", "BroadcastChannel"}) {
    module.set(name, classes[name]);
  }
  // The prototypes come out of the layer's classes, so this cannot run before the call above.
  set_prototype_caches(ctx, classes["MessagePort"]["prototype"], classes["BroadcastChannel"]["prototype"]);
  module.set("setEnvironmentData", native["setEnvironmentData"]);
  module.set("getEnvironmentData", native["getEnvironmentData"]);
  module.set("resourceLimits", identity ? identity->resource_limits : c.newObject());
  // Symbol.for looks in the shared symbol registry, so a script that asks for the same key gets an
  // identical symbol.
  module.set("SHARE_ENV", c.eval("Symbol.for('nodejs.worker_threads.SHARE_ENV')", "<worker_threads:share-env>"));
  return module;
}

void cleanup_workers_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  // Its workers stop without reporting: their queued events are dropped, and the Worker
  // objects and pending terminate resolvers go unanswered.
  if (WorkerTable* table = find_worker_table(context->ctx)) QjsWorker::QjsWorker::stopOwnerWorkers(table->owner_token);
  erase_worker_table(context->ctx);
  erase_worker_context_data(context->ctx);
}

// Ports and workers fill separate slots, each with its own drain, pending check and cleanup; the
// third entry is left null in both.
void install_worker_threads_loop_hooks() {
  set_loop_module_hooks(LoopModule::WorkerPorts,
                        {&drain_port_messages, &ports_have_pending_deliveries, nullptr, &cleanup_worker_ports_context});
  set_loop_module_hooks(LoopModule::Workers,
                        {&drain_worker_events, &has_pending_worker_events, nullptr, &cleanup_workers_context});
}

}  // namespace NodeCompat::Qjs
