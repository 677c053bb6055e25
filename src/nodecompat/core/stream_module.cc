#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/stream_module.h"

#include <array>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/events_module.h"
#include "nodecompat/core/microtasks.h"
#include "engine/context.h"
#include "engine/record_copies.h"

namespace NodeCompat::Qjs {

namespace {

// The context's stream module; the names of the methods native code calls on every chunk
// and of the state fields it fills, held as atoms so that a call does not make the name
// again; and what the script hands over for making a side's state natively.
struct StreamModuleState {
  JSContext* ctx;
  qjs::Value module;
  // The records each readable state, writable state and queue start as (see the script).
  qjs::Value readableRecord;
  qjs::Value writableRecord;
  qjs::Value queueRecord;
  // The byte high-water mark of a stream made without options.
  qjs::Value byteHighWaterMark;
  JSAtom push;
  JSAtom destroy;
  JSAtom readableState;
  JSAtom writableState;
  JSAtom destroyAfterEnd;
  JSAtom objectMode;
  JSAtom highWaterMark;
  JSAtom buffer;
  JSAtom pipes;
  JSAtom queue;
  JSAtom onFinished;
  JSAtom items;
  JSAtom allowHalfOpen;
  JSAtom autoDestroy;

  explicit StreamModuleState(JSContext* context)
      : ctx(context),
        byteHighWaterMark(context, JS_NewInt32(context, 16 * 1024)),
        push(JS_NewAtom(context, "push")),
        destroy(JS_NewAtom(context, "destroy")),
        readableState(JS_NewAtom(context, "_readableState")),
        writableState(JS_NewAtom(context, "_writableState")),
        destroyAfterEnd(JS_NewAtom(context, "destroyAfterEnd")),
        objectMode(JS_NewAtom(context, "objectMode")),
        highWaterMark(JS_NewAtom(context, "highWaterMark")),
        buffer(JS_NewAtom(context, "buffer")),
        pipes(JS_NewAtom(context, "pipes")),
        queue(JS_NewAtom(context, "queue")),
        onFinished(JS_NewAtom(context, "onFinished")),
        items(JS_NewAtom(context, "items")),
        allowHalfOpen(JS_NewAtom(context, "allowHalfOpen")),
        autoDestroy(JS_NewAtom(context, "autoDestroy")) {}
  StreamModuleState(const StreamModuleState&) = delete;
  StreamModuleState& operator=(const StreamModuleState&) = delete;
  ~StreamModuleState() {
    for (JSAtom atom : {push, destroy, readableState, writableState, destroyAfterEnd, objectMode, highWaterMark, buffer,
                        pipes, queue, onFinished, items, allowHalfOpen, autoDestroy}) {
      JS_FreeAtom(ctx, atom);
    }
  }
};

thread_local std::unordered_map<JSContext*, std::unique_ptr<StreamModuleState>> stream_states;

StreamModuleState* find_stream_state(JSContext* ctx) {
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

// A copy of `record` (see record_copies.h) whose fields named by `atoms` hold `values`;
// takes the values.
JSValue copy_with(JSContext* ctx, JSValueConst record, std::initializer_list<JSAtom> atoms,
                  std::initializer_list<JSValue> values) {
  JSValue made = JS_UNDEFINED;
  bool failed = false;
  for (JSValue value : values) failed = failed || JS_IsException(value);
  if (!failed) {
    made = qjs_copy_record_with(ctx, record, static_cast<uint32_t>(atoms.size()), std::data(atoms),
                                std::data(values));
  }
  for (JSValue value : values) JS_FreeValue(ctx, value);
  return failed ? JS_EXCEPTION : made;
}

// An empty queue with its own list of items.
JSValue new_queue(JSContext* ctx, const StreamModuleState& state) {
  return copy_with(ctx, state.queueRecord.get(), {state.items}, {JS_NewArray(ctx)});
}

// A side's state as the constructors make it: a copy of the side's record holding its mode,
// its high-water mark and what the state owns (a readable side its buffer and list of
// pipes, a writable side its queue of writes and list of end callbacks). A stream whose
// owner closes it by its own rules is not destroyed by the stream when done.
JSValue new_side_state(JSContext* ctx, const StreamModuleState& state, bool readable, bool object_mode,
                       JSValueConst high_water_mark, bool auto_destroy = true) {
  if (!state.readableRecord.isObject()) return JS_ThrowTypeError(ctx, "stream state records are not kept");
  const JSValue mode = JS_NewBool(ctx, object_mode);
  const JSValue mark = JS_DupValue(ctx, high_water_mark);
  const JSValue destroys = JS_NewBool(ctx, auto_destroy);
  if (readable) {
    return copy_with(ctx, state.readableRecord.get(),
                     {state.objectMode, state.highWaterMark, state.buffer, state.pipes, state.autoDestroy},
                     {mode, mark, new_queue(ctx, state), JS_NewArray(ctx), destroys});
  }
  return copy_with(ctx, state.writableRecord.get(),
                   {state.objectMode, state.highWaterMark, state.queue, state.onFinished, state.autoDestroy},
                   {mode, mark, new_queue(ctx, state), JS_NewArray(ctx), destroys});
}

// keepStateRecords(readable, writable, queue): the records the script's states start as.
JSValue keep_state_records(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  StreamModuleState* state = find_stream_state(ctx);
  if (!state || argc < 3) return JS_ThrowTypeError(ctx, "keepStateRecords needs the module and three records");
  state->readableRecord = qjs::Value(ctx, JS_DupValue(ctx, argv[0]));
  state->writableRecord = qjs::Value(ctx, JS_DupValue(ctx, argv[1]));
  state->queueRecord = qjs::Value(ctx, JS_DupValue(ctx, argv[2]));
  return JS_UNDEFINED;
}

// newReadableState(objectMode, highWaterMark) and newWritableState(...), by `magic`.
JSValue new_state_native(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
  const StreamModuleState* state = find_stream_state(ctx);
  if (!state) return JS_ThrowTypeError(ctx, "stream module state is gone");
  const bool object_mode = argc > 0 && JS_ToBool(ctx, argv[0]) == 1;
  return new_side_state(ctx, *state, magic == 1, object_mode, argc > 1 ? argv[1] : JS_UNDEFINED);
}

// keepByteHighWaterMark(value): the default the script was given, already validated.
JSValue keep_byte_high_water_mark(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (StreamModuleState* state = find_stream_state(ctx); state && argc > 0) {
    state->byteHighWaterMark = qjs::Value(ctx, JS_DupValue(ctx, argv[0]));
  }
  return JS_UNDEFINED;
}

// piece(name): the completion value of the builtin text "stream/<name>", one of the files
// the stream classes are written in; the script loads each once, in its order.
JSValue stream_piece(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  const char* name = argc > 0 ? JS_ToCString(ctx, argv[0]) : nullptr;
  if (!name) return JS_ThrowTypeError(ctx, "piece needs a name");
  const std::string path = std::string("stream/") + name;
  JS_FreeCString(ctx, name);
  try {
    return eval_builtin_script(ctx, path.c_str()).release();
  } catch (const qjs::exception&) {
    return JS_EXCEPTION;
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  }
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
  if (const StreamModuleState* state = find_stream_state(ctx); state && state->module.isObject()) {
    return state->module;
  }
  qjs::Value factory = eval_builtin_script(ctx, "stream");
  qjs::Value emitter = get_event_emitter_class(context);
  qjs::Value fifo = fifo_class(ctx);
  qjs::Value natives = context->newObject();
  auto add = [&](const char* name, JSValue fn) { natives.set(name, qjs::Value::checked(ctx, fn)); };
  add("keepStateRecords", JS_NewCFunction(ctx, &keep_state_records, "keepStateRecords", 3));
  add("newReadableState", JS_NewCFunctionMagic(ctx, &new_state_native, "newReadableState", 2, JS_CFUNC_generic_magic, 1));
  add("newWritableState", JS_NewCFunctionMagic(ctx, &new_state_native, "newWritableState", 2, JS_CFUNC_generic_magic, 0));
  add("keepByteHighWaterMark", JS_NewCFunction(ctx, &keep_byte_high_water_mark, "keepByteHighWaterMark", 1));
  add("piece", JS_NewCFunction(ctx, &stream_piece, "piece", 1));
  // A stream's deferred steps (a write's completion, 'end', 'finish', 'close', a resume)
  // run as ticks: ahead of the promise jobs a listener's own awaits queue.
  qjs::Value defer = new_next_tick_function(ctx);
  JSValueConst args[4] = {emitter.get(), fifo.get(), natives.get(), defer.get()};
  // The state is there while the script runs: it hands its records over as it is built.
  StreamModuleState& state = *(stream_states[ctx] = std::make_unique<StreamModuleState>(ctx));
  try {
    state.module = qjs::Value::checked(ctx, JS_Call(ctx, factory.get(), JS_UNDEFINED, 4, args));
  } catch (...) {
    stream_states.erase(ctx);
    throw;
  }
  return state.module;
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

qjs::Value new_duplex(const std::shared_ptr<qjs::Context>& context) {
  qjs::Value made = construct_duplex(context, JS_UNDEFINED);
  JSContext* ctx = context->ctx;
  const StreamModuleState* state = find_stream_state(ctx);
  if (!state) return made;
  for (JSAtom side : {state->readableState, state->writableState}) {
    qjs::Value st(ctx, JS_GetProperty(ctx, made.get(), side));
    if (JS_IsObject(st.get()) && JS_SetProperty(ctx, st.get(), state->autoDestroy, JS_FALSE) < 0) {
      throw qjs::exception(ctx);
    }
  }
  return made;
}

qjs::Value new_duplex_with_options(const std::shared_ptr<qjs::Context>& context, JSValueConst options) {
  return construct_duplex(context, options);
}

void renew_duplex(const std::shared_ptr<qjs::Context>& context, JSValueConst object) {
  JSContext* ctx = context->ctx;
  const StreamModuleState* state = find_stream_state(ctx);
  if (!state) {
    build_stream_module(context);
    state = find_stream_state(ctx);
  }
  renew_emitter(context, object);
  auto set = [&](JSAtom name, JSValue value) {
    if (JS_IsException(value) || JS_SetProperty(ctx, object, name, value) < 0) throw qjs::exception(ctx);
  };
  set(state->readableState, new_side_state(ctx, *state, true, false, state->byteHighWaterMark.get(), false));
  set(state->writableState, new_side_state(ctx, *state, false, false, state->byteHighWaterMark.get(), false));
  set(state->allowHalfOpen, JS_TRUE);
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
