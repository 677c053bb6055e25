#include "nodecompat/core/events_module.h"

#include <unordered_map>
#include <vector>

#include "nodecompat/core/builtin_script.h"
#include "engine/context.h"

namespace NodeCompat::Qjs {

namespace {
thread_local std::unordered_map<JSContext*, qjs::Value> events_cache;
}  // namespace

qjs::Value build_events_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  JSContext* ctx = context->ctx;
  if (auto it = events_cache.find(ctx); it != events_cache.end()) return it->second;
  qjs::Value module = eval_builtin_script(ctx, "events");
  events_cache[ctx] = module;
  return module;
}

void cleanup_events_module(JSContext* ctx) {
  if (ctx) events_cache.erase(ctx);
}

qjs::Value get_event_emitter_class(const std::shared_ptr<qjs::Context>& context) {
  qjs::Value module = build_events_module(context);
  if (!context) return module;
  return module["EventEmitter"];
}

qjs::Value new_event_emitter(const std::shared_ptr<qjs::Context>& context) {
  qjs::Value cls = get_event_emitter_class(context);
  return qjs::Value::checked(context->ctx, JS_CallConstructor(context->ctx, cls.get(), 0, nullptr));
}

bool inherit_from(JSContext* ctx, JSValueConst constructor, JSValueConst base) {
  if (!ctx || !JS_IsFunction(ctx, constructor) || !JS_IsFunction(ctx, base)) return false;
  qjs::Value proto(ctx, JS_GetPropertyStr(ctx, constructor, "prototype"));
  qjs::Value base_proto(ctx, JS_GetPropertyStr(ctx, base, "prototype"));
  if (!proto.isObject() || !base_proto.isObject()) {
    if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  if (JS_SetPrototype(ctx, proto.get(), base_proto.get()) < 0) return false;
  return JS_SetPrototype(ctx, constructor, base) >= 0;
}

bool inherit_event_emitter(const std::shared_ptr<qjs::Context>& context, JSValueConst constructor) {
  if (!context) return false;
  qjs::Value base = get_event_emitter_class(context);
  return inherit_from(context->ctx, constructor, base.get());
}

JSValue emit_event(JSContext* ctx, JSValueConst target, const char* name, int argc, JSValueConst* argv) {
  if (!ctx || !JS_IsObject(target)) return JS_EXCEPTION;
  qjs::Value emit(ctx, JS_GetPropertyStr(ctx, target, "emit"));
  if (JS_IsException(emit.get())) return JS_EXCEPTION;
  if (!JS_IsFunction(ctx, emit.get())) return JS_ThrowTypeError(ctx, "target is not an EventEmitter");
  // The name as the engine's atom string: the listener table is looked up by it without
  // hashing the text again.
  const JSAtom atom = JS_NewAtom(ctx, name);
  if (atom == JS_ATOM_NULL) return JS_EXCEPTION;
  qjs::Value event_name(ctx, JS_AtomToString(ctx, atom));
  JS_FreeAtom(ctx, atom);
  if (JS_IsException(event_name.get())) return JS_EXCEPTION;
  // Events carry a few arguments: those fit on the stack.
  constexpr int kOnStack = 8;
  JSValueConst stack_args[kOnStack];
  std::vector<JSValueConst> heap_args;
  JSValueConst* args = stack_args;
  if (argc >= kOnStack) {
    heap_args.resize(static_cast<size_t>(argc) + 1);
    args = heap_args.data();
  }
  args[0] = event_name.get();
  for (int i = 0; i < argc; ++i) args[i + 1] = argv[i];
  return JS_Call(ctx, emit.get(), target, argc + 1, args);
}

}  // namespace NodeCompat::Qjs
