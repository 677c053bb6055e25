#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/microtasks.h"
#include "engine/context.h"
#include "engine/record_copies.h"

namespace NodeCompat::Qjs {

namespace {

// The context's stream module, and the names of the methods native code calls on every
// chunk, held as atoms so that a call does not make the name again.
struct StreamModuleState {
  qjs::Value module;
  JSAtom push = JS_ATOM_NULL;
  JSAtom destroy = JS_ATOM_NULL;
  JSAtom readableState = JS_ATOM_NULL;
  JSAtom destroyAfterEnd = JS_ATOM_NULL;

  StreamModuleState(JSContext* ctx, qjs::Value made)
      : module(std::move(made)),
        push(JS_NewAtom(ctx, "push")),
        destroy(JS_NewAtom(ctx, "destroy")),
        readableState(JS_NewAtom(ctx, "_readableState")),
        destroyAfterEnd(JS_NewAtom(ctx, "destroyAfterEnd")) {}
  StreamModuleState(const StreamModuleState&) = delete;
  StreamModuleState& operator=(const StreamModuleState&) = delete;
  ~StreamModuleState() {
    JSContext* ctx = module.context();
    JS_FreeAtom(ctx, destroyAfterEnd);
    JS_FreeAtom(ctx, readableState);
    JS_FreeAtom(ctx, destroy);
    JS_FreeAtom(ctx, push);
  }
};

thread_local std::unordered_map<JSContext*, std::unique_ptr<StreamModuleState>> stream_states;

const StreamModuleState* find_stream_state(JSContext* ctx) {
  auto it = stream_states.find(ctx);
  return it == stream_states.end() ? nullptr : it->second.get();
}

constexpr std::array<const char*, 6> kClassNames = {"Stream", "Readable", "Writable", "Duplex", "Transform",
                                                    "PassThrough"};

qjs::Value construct_duplex(const std::shared_ptr<qjs::Context>& context, JSValueConst options) {
  qjs::Value duplex = get_stream_class(context, StreamKind::Duplex);
  return qjs::Value::checked(context->ctx, JS_CallConstructor(context->ctx, duplex.get(), 1, &options));
}

JSValue call_method(JSContext* ctx, JSValueConst stream, JSAtom method, const char* name, int argc, JSValueConst* argv) {
  if (!ctx || !JS_IsObject(stream)) return JS_EXCEPTION;
  qjs::Value fn(ctx, JS_GetProperty(ctx, stream, method));
  if (JS_IsException(fn.get())) return JS_EXCEPTION;
  if (!JS_IsFunction(ctx, fn.get())) return JS_ThrowTypeError(ctx, "stream method '%s' is not callable", name);
  return call_script(ctx, fn.get(), stream, argc, argv);
}

// A stream method the state holds the name of; by name where the context has no state.
JSValue call_held_method(JSContext* ctx, JSValueConst stream, JSAtom StreamModuleState::*held, const char* name,
                         int argc, JSValueConst* argv) {
  const StreamModuleState* state = ctx ? find_stream_state(ctx) : nullptr;
  if (!state) return call_stream_method(ctx, stream, name, argc, argv);
  return call_method(ctx, stream, state->*held, name, argc, argv);
}

// The stream script's copier of its state records (see record_copies.h).
JSValue copy_record_native(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  return qjs_copy_record(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
}

JSValue call_callback(JSContext* ctx, JSValueConst callback, int argc, JSValueConst* argv) {
  if (!ctx) return JS_EXCEPTION;
  if (!JS_IsFunction(ctx, callback)) return JS_ThrowTypeError(ctx, "write completion callback is not callable");
  return call_script(ctx, callback, JS_UNDEFINED, argc, argv);
}

}  // namespace

qjs::Value build_stream_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  JSContext* ctx = context->ctx;
  if (const StreamModuleState* state = find_stream_state(ctx)) return state->module;
  qjs::Value factory = eval_builtin_script(ctx, "stream");
  qjs::Value emitter = get_event_emitter_class(context);
  qjs::Value fifo = fifo_class(ctx);
  qjs::Value copy_record = qjs::Value::checked(ctx, JS_NewCFunction(ctx, &copy_record_native, "copyRecord", 1));
  qjs::Value defer = new_deferred_call_function(ctx);
  JSValueConst args[4] = {emitter.get(), fifo.get(), copy_record.get(), defer.get()};
  qjs::Value module = qjs::Value::checked(ctx, JS_Call(ctx, factory.get(), JS_UNDEFINED, 4, args));
  stream_states[ctx] = std::make_unique<StreamModuleState>(ctx, module);
  return module;
}

void cleanup_stream_module(JSContext* ctx) {
  if (ctx) stream_states.erase(ctx);
}

qjs::Value get_stream_class(const std::shared_ptr<qjs::Context>& context, StreamKind kind) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kClassNames.size()) throw std::out_of_range("invalid array<T, N> subscript");
  qjs::Value module = build_stream_module(context);
  return module[kClassNames[index]];
}

qjs::Value new_duplex(const std::shared_ptr<qjs::Context>& context) { return construct_duplex(context, JS_UNDEFINED); }

qjs::Value new_duplex_with_options(const std::shared_ptr<qjs::Context>& context, JSValueConst options) {
  return construct_duplex(context, options);
}

void init_duplex(const std::shared_ptr<qjs::Context>& context, JSValueConst object) {
  qjs::Value duplex = get_stream_class(context, StreamKind::Duplex);
  JSValueConst options = JS_UNDEFINED;
  qjs::Value::checked(context->ctx, JS_Call(context->ctx, duplex.get(), object, 1, &options));
}

bool inherit_duplex(const std::shared_ptr<qjs::Context>& context, JSValueConst constructor) {
  if (!context) return false;
  qjs::Value duplex = get_stream_class(context, StreamKind::Duplex);
  return inherit_from(context->ctx, constructor, duplex.get());
}

JSValue call_stream_method(JSContext* ctx, JSValueConst stream, const char* method, int argc, JSValueConst* argv) {
  if (!ctx || !JS_IsObject(stream)) return JS_EXCEPTION;
  const JSAtom atom = JS_NewAtom(ctx, method);
  if (atom == JS_ATOM_NULL) return JS_EXCEPTION;
  JSValue result = call_method(ctx, stream, atom, method, argc, argv);
  JS_FreeAtom(ctx, atom);
  return result;
}

JSValue push_stream_chunk(JSContext* ctx, JSValueConst stream, JSValueConst chunk) {
  return call_held_method(ctx, stream, &StreamModuleState::push, "push", 1, &chunk);
}

JSValue push_stream_end(JSContext* ctx, JSValueConst stream) {
  JSValueConst end = JS_NULL;
  return call_held_method(ctx, stream, &StreamModuleState::push, "push", 1, &end);
}

JSValue destroy_stream(JSContext* ctx, JSValueConst stream, JSValueConst error) {
  if (JS_IsNull(error) || JS_IsUndefined(error)) {
    return call_held_method(ctx, stream, &StreamModuleState::destroy, "destroy", 0, nullptr);
  }
  return call_held_method(ctx, stream, &StreamModuleState::destroy, "destroy", 1, &error);
}

void destroy_after_end(JSContext* ctx, JSValueConst stream) {
  const StreamModuleState* state = ctx ? find_stream_state(ctx) : nullptr;
  if (!state || !JS_IsObject(stream)) return;
  qjs::Value readable(ctx, JS_GetProperty(ctx, stream, state->readableState));
  if (!JS_IsObject(readable.get())) return;
  if (JS_SetProperty(ctx, readable.get(), state->destroyAfterEnd, JS_TRUE) < 0) throw qjs::exception(ctx);
}

JSValue call_write_callback(JSContext* ctx, JSValueConst callback) { return call_callback(ctx, callback, 0, nullptr); }

JSValue call_write_callback_with_error(JSContext* ctx, JSValueConst callback, JSValueConst error) {
  return call_callback(ctx, callback, 1, &error);
}

}  // namespace NodeCompat::Qjs
