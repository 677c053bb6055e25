/*
 * Builds a small Node environment for a script context out of separately built modules, and takes
 * it down again through a pair of engine hooks. Installing sets up the microtask, rejection and
 * timer globals, Buffer and process, then evaluates standin.js, which reaches the native builtins
 * through a temporary global function. Uninstalling clears the same context's trackers, modules
 * and handles before it destroys the tick and loop state.
 */
#include "standin_layer.h"

#include <string>

#include "content/vfs.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/native_emitter.h"
#include "nodecompat/core/stream_module.h"
#include "nodecompat/core/timers.h"
#include "nodecompat/data/buffer_objects.h"
#include "nodecompat/process/os_module.h"
#include "nodecompat/process/process_module.h"
#include "script/engine/qjs.h"

namespace {

using namespace NodeCompat::Qjs;

// The last kind uninstall releases, inclusive; handles of a kind numbered above it would be left
// alone there.
constexpr int kLastHandleKind = 22;

qjs::Value builtin(const std::shared_ptr<qjs::Context>& context, const std::string& name) {
  if (name == "events") return build_events_module(context);
  if (name == "stream") return build_stream_module(context);
  if (name == "timers") return build_timers_module(context);
  if (name == "os") return build_os_module(context);
  if (name == "buffer") return build_buffer_module(context);
  if (name == "process") return get_process_object(context);
  throw std::runtime_error("Cannot find module '" + name + "'");
}

// The stand-in require reaches the builtins that exist through this function, which
// standin.js takes off the global object before any test script runs.
void install_builtin_lookup(const std::shared_ptr<qjs::Context>& context) {
  // The function hangs on the context's own global object, so a strong pointer here would be a
  // cycle that keeps the context alive.
  std::weak_ptr<qjs::Context> weak = context;
  context->global().set("__runnerBuiltin", context->newFunction(
                                               [weak](std::string name) -> qjs::Value {
                                                 auto strong = weak.lock();
                                                 return strong ? builtin(strong, name) : qjs::Value();
                                               },
                                               "__runnerBuiltin", 1));
}

void install(std::shared_ptr<qjs::Context> context, int argc, char** argv, const std::filesystem::path&,
             bool console_ctrl) {
  install_queue_microtask(context);
  install_promise_rejection_tracker(context);
  install_timer_globals(context);
  ensure_global_buffer(context);
  context->global().set("process", build_process_module(context, argc, argv, console_ctrl));
  install_builtin_lookup(context);
  // Evaluated last, because the script relies on the lookup function set just before it.
  const std::string text(vfs::Vfs::GetInstance()->read("runner/standin.js").text());
  context->eval(text, "<runner-standin>");
}

void uninstall(std::shared_ptr<qjs::Context> context) {
  JSContext* ctx = context->ctx;
  // The tracker belongs to the runtime, not the context, so it is taken off explicitly.
  JS_SetHostPromiseRejectionTracker(JS_GetRuntime(ctx), nullptr, nullptr);
  cleanup_timers(context);
  cleanup_native_emitters(ctx);
  cleanup_stream_module(ctx);
  cleanup_events_module(ctx);
  // Kinds count from 1 to 22, and their handles go before the loop state is destroyed below.
  for (int kind = 1; kind <= kLastHandleKind; ++kind) release_handles_of_kind(ctx, static_cast<HandleKind>(kind));
  destroy_tick_state(context);
  destroy_loop_state(context);
}

}  // namespace

EngineHooks standin_engine_hooks() {
  EngineHooks hooks;
  hooks.install_node_compat = &install;
  hooks.uninstall_node_compat = &uninstall;
  return hooks;
}

int standin_exit_code(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  qjs::Value process = process_object_of(ctx);
  if (process.isNullish()) return 0;
  qjs::Value code(ctx, JS_GetPropertyStr(ctx, process.get(), "exitCode"));
  int32_t out = 0;
  // Reading the property or converting it can throw, for example through a getter or a Symbol. The
  // pending exception is then taken and freed, so that it does not surface in a later engine call,
  // and the code counts as 0. An unset exitCode is undefined, which converts to 0 without an
  // error.
  if (JS_IsException(code.get()) || JS_ToInt32(ctx, &out, code.get()) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  return out;
}
