#include "nodecompat/core/events_module.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "nodecompat/core/builtin_script.h"
#include "nodecompat/core/microtasks.h"
#include "engine/context.h"
#include "engine/own_values.h"
#include "engine/record_copies.h"

namespace NodeCompat::Qjs {

namespace {
// The context's events module, the names of an emitter's own fields as atoms, and the
// capture default the script last told (see renew_emitter).
struct EventsModuleState {
  JSContext* ctx;
  qjs::Value module;
  // An empty listener table that new ones are copies of: made afresh, each would make and
  // free a shape of its own in this engine (see record_copies.h).
  qjs::Value emptyTable;
  JSAtom events;
  JSAtom count;
  JSAtom max;
  JSAtom capture = JS_ATOM_NULL;
  bool captureDefault = false;

  explicit EventsModuleState(JSContext* context)
      : ctx(context),
        emptyTable(context, JS_NewObjectProto(context, JS_NULL)),
        events(JS_NewAtom(context, "_events")),
        count(JS_NewAtom(context, "_eventsCount")),
        max(JS_NewAtom(context, "_maxListeners")) {}
  EventsModuleState(const EventsModuleState&) = delete;
  EventsModuleState& operator=(const EventsModuleState&) = delete;
  ~EventsModuleState() {
    for (JSAtom atom : {events, count, max, capture}) JS_FreeAtom(ctx, atom);
  }
};

thread_local std::unordered_map<JSContext*, std::unique_ptr<EventsModuleState>> events_states;

// keepCaptureDefault(value): the script's new capture default.
JSValue keep_capture_default(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (auto it = events_states.find(ctx); it != events_states.end() && argc > 0) {
    it->second->captureDefault = JS_ToBool(ctx, argv[0]) == 1;
  }
  return JS_UNDEFINED;
}

// The data of the emitter natives: the capture symbol, the "not ready" marker, then each
// key the natives read as its atom string (which keeps the atom alive) and the atom's
// number, so a call hashes no name.
enum EmitterData : int {
  kCaptureSymbol,
  kCaptureAtom,  // the symbol's atom, alive while the symbol is
  kNotReady,
  kEventsKey,
  kEventsAtom = kEventsKey + 1,
  kCountKey,
  kCountAtom = kCountKey + 1,
  kMaxKey,
  kMaxAtom = kMaxKey + 1,
  kListenerKey,
  kListenerAtom = kListenerKey + 1,
  kErrorKey,
  kErrorAtom = kErrorKey + 1,
  kEmitterDataSize,
  // The native emit's data adds the script's own emit, which takes every case but the
  // common one, and the script's capture of a listener's rejected promise.
  kScriptEmit = kEmitterDataSize,
  kCaptureRejection,
  kEmitDataSize
};

JSAtom atom_of(JSValueConst* data, int slot) { return static_cast<JSAtom>(JS_VALUE_GET_INT(data[slot])); }

// An own data property of `object`, read without running script: true with a new
// reference to its value; false when it is absent, an accessor, or cannot be read.
bool own_data(JSContext* ctx, JSValueConst object, JSAtom atom, JSValue* value) {
  const int kind = qjs_own_value(ctx, object, atom, value);
  if (kind >= 0) return kind == 1;
  JSPropertyDescriptor desc;
  const int found = JS_GetOwnProperty(ctx, &desc, object, atom);
  if (found < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }
  if (found == 0) return false;
  JS_FreeValue(ctx, desc.getter);
  JS_FreeValue(ctx, desc.setter);
  if (desc.flags & JS_PROP_GETSET) {
    JS_FreeValue(ctx, desc.value);
    return false;
  }
  *value = desc.value;
  return true;
}

bool has_own(JSContext* ctx, JSValueConst object, JSAtom atom) {
  const int kind = qjs_own_value(ctx, object, atom, nullptr);
  if (kind >= 0) return kind > 0;
  const int found = JS_GetOwnProperty(ctx, nullptr, object, atom);
  if (found < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  return found > 0;
}

// Whether the script's `init` would leave `target` as it is, decided from own data
// properties alone so that nothing a script defined runs: an ordinary object (no proxy)
// with an own `_events` object, an own numeric `_eventsCount`, an own `_maxListeners`
// and an own capture flag that is not undefined. On true, `events` holds a new reference
// to the `_events` object. Any other object takes the script's path, which reads the
// same properties the way a script does.
bool emitter_ready(JSContext* ctx, JSValueConst target, JSValueConst* data, JSValue* events) {
  if (!JS_IsObject(target) || JS_IsProxy(target)) return false;
  JSValue table;
  if (!own_data(ctx, target, atom_of(data, kEventsAtom), &table)) return false;
  if (!JS_IsObject(table) || JS_IsFunction(ctx, table)) {
    JS_FreeValue(ctx, table);
    return false;
  }
  JSValue value;
  bool ready = own_data(ctx, target, atom_of(data, kCountAtom), &value);
  if (ready) {
    ready = JS_IsNumber(value);
    JS_FreeValue(ctx, value);
  }
  ready = ready && has_own(ctx, target, atom_of(data, kMaxAtom));
  if (ready) {
    ready = own_data(ctx, target, atom_of(data, kCaptureAtom), &value);
    if (ready) {
      ready = !JS_IsUndefined(value);
      JS_FreeValue(ctx, value);
    }
  }
  if (!ready) {
    JS_FreeValue(ctx, table);
    return false;
  }
  *events = table;
  return true;
}

// ready(target): true when `init(target)` would change nothing.
JSValue emitter_ready_native(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValueConst* data) {
  JSValue events;
  if (argc < 1 || !emitter_ready(ctx, argv[0], data, &events)) return JS_FALSE;
  JS_FreeValue(ctx, events);
  return JS_TRUE;
}

// What `emit` finds under `type` of a ready emitter (read as `_events[type]` is), for a
// string or symbol type other than "error"; the "not ready" marker for everything else,
// which `emit` handles the long way.
JSValue listener_of(JSContext* ctx, JSValueConst target, JSValueConst type, JSValueConst* data) {
  if (!JS_IsString(type) && !JS_IsSymbol(type)) return JS_DupValue(ctx, data[kNotReady]);
  JSValue events;
  if (!emitter_ready(ctx, target, data, &events)) return JS_DupValue(ctx, data[kNotReady]);
  const JSAtom key = JS_ValueToAtom(ctx, type);
  if (key == JS_ATOM_NULL) {
    JS_FreeValue(ctx, events);
    return JS_EXCEPTION;
  }
  JSValue handler;
  if (key == atom_of(data, kErrorAtom)) {
    handler = JS_DupValue(ctx, data[kNotReady]);
  } else {
    handler = JS_GetProperty(ctx, events, key);
  }
  JS_FreeAtom(ctx, key);
  JS_FreeValue(ctx, events);
  return handler;
}

// listenerOf(target, type): listener_of for the script.
JSValue emitter_listener_of(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValueConst* data) {
  if (argc < 2) return JS_DupValue(ctx, data[kNotReady]);
  return listener_of(ctx, argv[0], argv[1], data);
}

bool same_object(JSValueConst a, JSValueConst b) {
  return JS_IsObject(a) && JS_IsObject(b) && JS_VALUE_GET_PTR(a) == JS_VALUE_GET_PTR(b);
}

// Whether a ready emitter captures its listeners' rejections (its own kCapture field,
// which being ready it has).
bool captures(JSContext* ctx, JSValueConst emitter, JSValueConst* data) {
  JSValue value;
  if (!own_data(ctx, emitter, atom_of(data, kCaptureAtom), &value)) return false;
  const bool on = JS_ToBool(ctx, value) > 0;
  JS_FreeValue(ctx, value);
  return on;
}

// emit(type, ...args) with one listener or none, as the script's emit does it, without the
// list of arguments the script makes for every call: the listener gets the arguments as
// they came. Every other case (an emitter not ready, "error", a list of listeners) goes to
// the script's emit.
JSValue emitter_emit(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int, JSValueConst* data) {
  JSValueConst type = argc > 0 ? argv[0] : JS_UNDEFINED;
  JSValue handler = listener_of(ctx, this_val, type, data);
  if (JS_IsException(handler)) return handler;
  if (JS_IsUndefined(handler)) return JS_FALSE;
  if (same_object(handler, data[kNotReady]) || !JS_IsFunction(ctx, handler)) {
    JS_FreeValue(ctx, handler);
    return JS_Call(ctx, data[kScriptEmit], this_val, argc, argv);
  }
  const int count = argc > 0 ? argc - 1 : 0;
  JSValue result = JS_Call(ctx, handler, this_val, count, argc > 0 ? argv + 1 : argv);
  JS_FreeValue(ctx, handler);
  if (JS_IsException(result)) return result;
  // A result is a promise the emitter may capture the rejection of: the script decides,
  // and only for an emitter that captures (most listeners' results are no promise, and
  // most emitters do not capture).
  if (!JS_IsUndefined(result) && !JS_IsNull(result) && captures(ctx, this_val, data)) {
    JSValue args = JS_NewArray(ctx);
    for (int i = 0; i < count && !JS_IsException(args); ++i) {
      if (JS_DefinePropertyValueUint32(ctx, args, static_cast<uint32_t>(i), JS_DupValue(ctx, argv[i + 1]),
                                       JS_PROP_C_W_E) < 0) {
        JS_FreeValue(ctx, args);
        args = JS_EXCEPTION;
      }
    }
    if (JS_IsException(args)) {
      JS_FreeValue(ctx, result);
      return args;
    }
    JSValueConst capture_args[4] = {this_val, result, type, args};
    JSValue captured = JS_Call(ctx, data[kCaptureRejection], JS_UNDEFINED, 4, capture_args);
    JS_FreeValue(ctx, args);
    JS_FreeValue(ctx, result);
    if (JS_IsException(captured)) return captured;
    JS_FreeValue(ctx, captured);
    return JS_TRUE;
  }
  JS_FreeValue(ctx, result);
  return JS_TRUE;
}

// makeEmit(scriptEmit, captureRejection): the native emit over the script's.
JSValue emitter_make_emit(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValueConst* data) {
  if (argc < 2 || !JS_IsFunction(ctx, argv[0]) || !JS_IsFunction(ctx, argv[1])) {
    return JS_ThrowTypeError(ctx, "makeEmit needs the script's emit and capture");
  }
  JSValueConst emit_data[kEmitDataSize];
  for (int i = 0; i < kEmitterDataSize; ++i) emit_data[i] = data[i];
  emit_data[kScriptEmit] = argv[0];
  emit_data[kCaptureRejection] = argv[1];
  return JS_NewCFunctionData2(ctx, &emitter_emit, "emit", 1, 0, kEmitDataSize, emit_data);
}

// defineListener(wrapper, listener): the once wrapper's `listener`, read-only, hidden
// and configurable, on a wrapper that has none yet.
JSValue emitter_define_listener(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int,
                                JSValueConst* data) {
  if (argc < 2) return JS_UNDEFINED;
  if (JS_DefinePropertyValue(ctx, argv[0], atom_of(data, kListenerAtom), JS_DupValue(ctx, argv[1]),
                             JS_PROP_CONFIGURABLE | JS_PROP_THROW) < 0) {
    return JS_EXCEPTION;
  }
  return JS_UNDEFINED;
}

void store_key(JSContext* ctx, JSValue* data, int slot, const char* name) {
  const JSAtom atom = JS_NewAtom(ctx, name);
  data[slot] = JS_AtomToString(ctx, atom);
  data[slot + 1] = JS_NewInt32(ctx, static_cast<int32_t>(atom));
  JS_FreeAtom(ctx, atom);
}

// The natives the events script receives: its capture symbol, the marker and the four
// functions above.
qjs::Value make_emitter_natives(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  JSValue data[kEmitterDataSize];
  data[kCaptureSymbol] = JS_NewSymbol(ctx, "kCapture", false);
  const JSAtom capture = JS_ValueToAtom(ctx, data[kCaptureSymbol]);
  data[kCaptureAtom] = JS_NewInt32(ctx, static_cast<int32_t>(capture));
  JS_FreeAtom(ctx, capture);
  data[kNotReady] = JS_NewObjectProto(ctx, JS_NULL);
  store_key(ctx, data, kEventsKey, "_events");
  store_key(ctx, data, kCountKey, "_eventsCount");
  store_key(ctx, data, kMaxKey, "_maxListeners");
  store_key(ctx, data, kListenerKey, "listener");
  store_key(ctx, data, kErrorKey, "error");
  std::vector<qjs::Value> held;
  for (JSValue& v : data) held.emplace_back(ctx, v);
  for (const qjs::Value& v : held) {
    if (JS_IsException(v.get())) throw qjs::exception(ctx);
  }
  qjs::Value natives = context->newObject();
  natives.set("kCapture", held[kCaptureSymbol]);
  natives.set("notReady", held[kNotReady]);
  auto add = [&](const char* name, JSCFunctionData* fn, int length) {
    natives.set(name, qjs::Value::checked(ctx, JS_NewCFunctionData2(ctx, fn, name, length, 0, kEmitterDataSize, data)));
  };
  add("ready", &emitter_ready_native, 1);
  add("listenerOf", &emitter_listener_of, 2);
  add("defineListener", &emitter_define_listener, 2);
  add("makeEmit", &emitter_make_emit, 2);
  natives.set("defer", new_deferred_call_function(ctx));
  natives.set("keepCaptureDefault",
              qjs::Value::checked(ctx, JS_NewCFunction(ctx, &keep_capture_default, "keepCaptureDefault", 1)));
  return natives;
}

}  // namespace

qjs::Value build_events_module(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return {};
  JSContext* ctx = context->ctx;
  if (auto it = events_states.find(ctx); it != events_states.end()) return it->second->module;
  qjs::Value natives = make_emitter_natives(context);
  qjs::Value module = run_module_text(ctx, "events", natives.get());
  auto state = std::make_unique<EventsModuleState>(ctx);
  state->capture = JS_ValueToAtom(ctx, natives["kCapture"].get());
  state->module = module;
  events_states[ctx] = std::move(state);
  return module;
}

void cleanup_events_module(JSContext* ctx) {
  if (ctx) events_states.erase(ctx);
}

void renew_emitter(const std::shared_ptr<qjs::Context>& context, JSValueConst target) {
  JSContext* ctx = context->ctx;
  auto found = events_states.find(ctx);
  if (found == events_states.end()) {
    build_events_module(context);
    found = events_states.find(ctx);
  }
  const EventsModuleState& state = *found->second;
  auto set = [&](JSAtom name, JSValue value) {
    if (JS_IsException(value) || JS_SetProperty(ctx, target, name, value) < 0) throw qjs::exception(ctx);
  };
  set(state.events, qjs_copy_record(ctx, state.emptyTable.get()));
  set(state.count, JS_NewInt32(ctx, 0));
  set(state.max, JS_UNDEFINED);
  set(state.capture, JS_NewBool(ctx, state.captureDefault));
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
