/*
 * Creates script objects whose methods add, remove and call event listeners, and lets native code
 * emit to the same listeners. The state sits in a registry keyed by integer id; a method function
 * carries only that id and finds its emitter anew at each call, so one kept past cleanup gets a
 * TypeError. Script and native emits both end in call_native_listeners, which runs a snapshot of
 * the list. Listeners are script and may change or remove anything here, so references into the
 * registry must not be used after they have run.
 */
#include "nodecompat/core/native_emitter.h"

#include <algorithm>
#include <limits>

#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

// Map entries stay in place when others are inserted, so a reference to an emitter is good until
// that entry itself is erased.
struct Registry {
  std::unordered_map<int32_t, NativeEmitter> emitters;
  int32_t next_id = 1;
};

// One registry per thread needs no lock, but an id means something only on the thread that made
// it. Contexts on the same thread share it, which is why each emitter records its owner.
thread_local Registry registry;

enum Selector : int {
  kOn, kOnce, kPrepend, kPrependOnce, kOff, kRemoveAll, kEmit, kListenerCount, kListeners, kRawListeners,
  kEventNames, kSetMax, kGetMax
};

// The next emitter id: after the largest id the count starts again at 1, skipping ids
// still in use, so an id never goes to 0 or below.
int32_t take_emitter_id() {
  for (;;) {
    const int32_t id = registry.next_id;
    // The maximum is tested before adding, as id + 1 would overflow there. If 1 is still in use
    // after the wrap, the loop goes on to 2.
    registry.next_id = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
    if (id > 0 && !registry.emitters.count(id)) return id;
  }
}

// Throws an object argument itself, so the catcher gets the same identity, and wraps anything else
// in a new Error: emit("error", "boom") throws "Unhandled 'error' event: boom". JS_Throw takes
// over a reference, hence the duplicate of the borrowed argument.
JSValue throw_unhandled_error(JSContext* ctx, int argc, JSValueConst* argv) {
  // argv[0] is the place of the event name; argv[1] the first event argument.
  if (argc > 1 && JS_IsObject(argv[1])) return JS_Throw(ctx, JS_DupValue(ctx, argv[1]));
  std::string message = "Unhandled 'error' event";
  if (argc > 1 && !JS_IsUndefined(argv[1])) {
    const char* text = JS_ToCString(ctx, argv[1]);
    if (text) {
      message += ": ";
      message += text;
      JS_FreeCString(ctx, text);
    } else {
      // The value could not be turned into text. That exception is dropped so that the plain
      // message can be thrown in its place.
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
  }
  JSValue error = JS_NewError(ctx);
  if (JS_IsException(error)) return error;
  JS_SetPropertyStr(ctx, error, "message", JS_NewStringLen(ctx, message.data(), message.size()));
  return JS_Throw(ctx, error);
}

// Builds a new array, so script that changes it leaves the listener list alone. A null list gives
// an empty array.
JSValue new_callback_array(JSContext* ctx, const ListenerList* list) {
  JSValue arr = JS_NewArray(ctx);
  if (JS_IsException(arr) || !list) return arr;
  uint32_t i = 0;
  for (const Listener& l : list->listeners) JS_SetPropertyUint32(ctx, arr, i++, JS_DupValue(ctx, l.callback.get()));
  return arr;
}

// Tells the emitter's own "newListener" or "removeListener" listeners about a change to `name`.
// The caller must treat `e` as possibly gone afterwards; the local copy of the object keeps the
// receiver alive during the calls.
void emit_listener_change(JSContext* ctx, NativeEmitter& e, const char* event, const std::string& name,
                          JSValueConst fn) {
  auto it = e.events.find(event);
  if (it == e.events.end() || it->second.listeners.empty()) return;
  qjs::Value name_value(ctx, JS_NewStringLen(ctx, name.data(), name.size()));
  JSValueConst args[] = {name_value.get(), fn};
  qjs::Value object = e.object;
  call_native_listeners(ctx, it->second, 2, args, object.get());
}

// The one body behind all the methods: `magic` is the Selector and func_data[0] the emitter id.
// Selectors that need no event name are answered first, then those that need only a name, and last
// those that also need a listener.
JSValue method(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic,
               JSValueConst* func_data) {
  int32_t id = 0;
  if (JS_ToInt32(ctx, &id, func_data[0]) < 0) return JS_EXCEPTION;
  auto found = registry.emitters.find(id);
  if (found == registry.emitters.end() || found->second.owner != ctx) {
    return JS_ThrowTypeError(ctx, "EventEmitter receiver is no longer active");
  }
  NativeEmitter& e = found->second;
  if (magic == kEventNames) {
    JSValue arr = JS_NewArray(ctx);
    uint32_t i = 0;
    for (const auto& [name, list] : e.events) {
      // A list can be empty while its entry remains, because emitting takes out once listeners
      // without erasing the event.
      if (!list.listeners.empty()) JS_SetPropertyUint32(ctx, arr, i++, JS_NewStringLen(ctx, name.data(), name.size()));
    }
    return arr;
  }
  if (magic == kGetMax) return JS_NewInt32(ctx, e.max_listeners);
  if (magic == kSetMax) {
    int32_t n = 0;
    if (argc < 1 || JS_ToInt32(ctx, &n, argv[0]) < 0 || n < 0) {
      // A failed conversion leaves its own exception pending; it is cleared so that the caller
      // sees the RangeError.
      if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
      return JS_ThrowRangeError(ctx, "max listeners must be a non-negative integer");
    }
    e.max_listeners = n;
    return JS_DupValue(ctx, this_val);
  }
  if (magic == kRemoveAll && (argc < 1 || JS_IsUndefined(argv[0]))) {
    for (auto& [name, list] : e.events) destroy_native_listeners(list);
    e.events.clear();
    return JS_DupValue(ctx, this_val);
  }
  if (argc < 1) return JS_ThrowTypeError(ctx, "event name is required");
  // Names are compared as text, so the events 1 and "1" are the same one.
  const char* name_text = JS_ToCString(ctx, argv[0]);
  if (!name_text) return JS_EXCEPTION;
  const std::string name(name_text);
  JS_FreeCString(ctx, name_text);

  switch (magic) {
    case kRemoveAll: {
      if (auto it = e.events.find(name); it != e.events.end()) {
        destroy_native_listeners(it->second);
        e.events.erase(it);
      }
      return JS_DupValue(ctx, this_val);
    }
    case kListenerCount: {
      auto it = e.events.find(name);
      return JS_NewInt32(ctx, it == e.events.end() ? 0 : static_cast<int32_t>(it->second.listeners.size()));
    }
    case kListeners:
    // Both give the same result: a once listener is stored as the plain function with a flag, so
    // there is no wrapper to show.
    case kRawListeners: {
      auto it = e.events.find(name);
      return new_callback_array(ctx, it == e.events.end() ? nullptr : &it->second);
    }
    case kEmit: {
      auto it = e.events.find(name);
      if (it == e.events.end() || it->second.listeners.empty()) {
        if (name == "error") return throw_unhandled_error(ctx, argc, argv);
        return JS_FALSE;
      }
      qjs::Value object = e.object;
      // argc is at least 1 here, so dropping the event name cannot make the count negative.
      call_native_listeners(ctx, it->second, argc - 1, argv + 1, object.get());
      return JS_TRUE;
    }
    default:
      break;
  }
  if (argc < 2 || !JS_IsFunction(ctx, argv[1])) return JS_ThrowTypeError(ctx, "listener must be a function");
  qjs::Value fn = qjs::Value::dup(ctx, argv[1]);
  if (magic == kOff) {
    auto it = e.events.find(name);
    if (it != e.events.end() && remove_native_listener(it->second, fn)) {
      // Erased before the event is sent, so removing the last "removeListener" listener does not
      // notify that listener.
      if (it->second.listeners.empty()) e.events.erase(it);
      // The emitter may be gone after listeners run; look it up again for each step.
      if (auto again = registry.emitters.find(id); again != registry.emitters.end()) {
        emit_listener_change(ctx, again->second, "removeListener", name, fn.get());
      }
    }
    return JS_DupValue(ctx, this_val);
  }
  // Sent before the listener is added: the first "newListener" listener is not told of itself, and
  // a listener appended by such a handler comes ahead of this one.
  emit_listener_change(ctx, e, "newListener", name, fn.get());
  auto again = registry.emitters.find(id);
  if (again == registry.emitters.end()) return JS_DupValue(ctx, this_val);
  const bool once = magic == kOnce || magic == kPrependOnce;
  const bool prepend = magic == kPrepend || magic == kPrependOnce;
  add_native_listener(again->second.events[name], fn, once, prepend);
  return JS_DupValue(ctx, this_val);
}

}  // namespace

// `context` must not be null. The emitter is registered only after every method is defined, so an
// exception on the way leaves no half-made entry.
qjs::Value create_native_emitter(const std::shared_ptr<qjs::Context>& context, int32_t* out_id) {
  JSContext* ctx = context->ctx;
  qjs::Value object = context->newObject();
  const int32_t id = take_emitter_id();
  struct Def {
    const char* name;
    int length;
    int selector;
  };
  static constexpr Def defs[] = {
      {"on", 2, kOn}, {"once", 2, kOnce}, {"prependListener", 2, kPrepend},
      {"prependOnceListener", 2, kPrependOnce}, {"off", 2, kOff}, {"removeAllListeners", 1, kRemoveAll},
      {"emit", 1, kEmit}, {"listenerCount", 1, kListenerCount}, {"listeners", 1, kListeners},
      {"rawListeners", 1, kRawListeners}, {"eventNames", 0, kEventNames}, {"setMaxListeners", 1, kSetMax},
      {"getMaxListeners", 0, kGetMax},
  };
  // Not enumerable, so Object.keys skips the methods, yet script may still replace them.
  constexpr int kFlags = JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE;
  JSValue data = JS_NewInt32(ctx, id);
  for (const Def& d : defs) {
    qjs::Value fn = qjs::Value::checked(ctx, JS_NewCFunctionData2(ctx, &method, d.name, d.length, d.selector, 1, &data));
    // The alias shares the function object, so on === addListener. It must be defined before
    // fn.release() below gives the last reference away.
    if (d.selector == kOn &&
        JS_DefinePropertyValueStr(ctx, object.get(), "addListener", JS_DupValue(ctx, fn.get()), kFlags) < 0) {
      throw qjs::exception(ctx);
    }
    if (d.selector == kOff &&
        JS_DefinePropertyValueStr(ctx, object.get(), "removeListener", JS_DupValue(ctx, fn.get()), kFlags) < 0) {
      throw qjs::exception(ctx);
    }
    if (JS_DefinePropertyValueStr(ctx, object.get(), d.name, fn.release(), kFlags) < 0) throw qjs::exception(ctx);
  }
  NativeEmitter& e = registry.emitters[id];
  e.id = id;
  e.owner = ctx;
  // This reference keeps the object alive even when script has dropped it, until the entry is
  // erased.
  e.object = object;
  if (out_id) *out_id = id;
  return object;
}

// The pointer is good until the entry is erased. The owner is not checked here; emit_native_event
// does that itself.
NativeEmitter* find_native_emitter(int32_t id) {
  auto it = registry.emitters.find(id);
  return it == registry.emitters.end() ? nullptr : &it->second;
}

// An unknown id or another context's emitter is ignored without an error. No script caller is
// there to catch an unheard "error", so it is reported as an uncaught exception.
void emit_native_event(JSContext* ctx, int32_t emitter_id, const std::string& name, int argc, JSValueConst* argv) {
  NativeEmitter* e = find_native_emitter(emitter_id);
  if (!e || (e->owner && e->owner != ctx)) return;
  auto it = e->events.find(name);
  if (it != e->events.end() && !it->second.listeners.empty()) {
    qjs::Value object = e->object;
    call_native_listeners(ctx, it->second, argc, argv, object.get());
    return;
  }
  if (name != "error") return;
  // The leading undefined fills the place of the event name, since throw_unhandled_error reads the
  // error from index 1.
  std::vector<JSValueConst> args{JS_UNDEFINED};
  args.insert(args.end(), argv, argv + argc);
  throw_unhandled_error(ctx, static_cast<int>(args.size()), args.data());
  report_uncaught_exception(ctx);
}

void call_native_listeners(JSContext* ctx, ListenerList& list, int argc, JSValueConst* argv, JSValueConst this_val) {
  if (list.listeners.empty()) return;
  // With A (once) and B in the list, the list shrinks to B before either runs, and both are still
  // called. A nested emit of the same event therefore cannot call A again, and listeners added
  // meanwhile wait for the next emit.
  const std::vector<Listener> snapshot = list.listeners;
  for (const Listener& l : snapshot) {
    if (!l.once) continue;
    // Matched by id, as the same function may be in the list more than once.
    auto it = std::find_if(list.listeners.begin(), list.listeners.end(),
                           [&](const Listener& live) { return live.id == l.id; });
    if (it != list.listeners.end()) list.listeners.erase(it);
  }
  // `list` may be destroyed by the listeners below: only the snapshot is used. The
  // listeners of one event are one callback: the microtask checkpoint follows the last.
  const ScriptCallGroup event(ctx);
  for (const Listener& l : snapshot) {
    JSValue r = call_script(ctx, l.callback.get(), this_val, argc, argv);
    if (JS_IsException(r)) {
      report_uncaught_exception(ctx);
      // The first throw ends the event: the listeners after it are not called.
      return;
    }
    JS_FreeValue(ctx, r);
  }
}

// Returns the new listener's id, or 0 when the callback is no function and nothing was added.
// Duplicates are kept, each under its own id.
uint64_t add_native_listener(ListenerList& list, const qjs::Value& callback, bool once, bool prepend) {
  if (!callback.context() || !callback.isFunction()) return 0;
  const uint64_t id = list.next_id++;
  Listener l{callback, once, id};
  if (prepend) {
    list.listeners.insert(list.listeners.begin(), std::move(l));
  } else {
    list.listeners.push_back(std::move(l));
  }
  return id;
}

bool remove_native_listener(ListenerList& list, const qjs::Value& callback) {
  if (!callback.context() || !callback.isFunction()) return false;
  // Searches from the back and removes one entry, the last in the list: taking f from f, g, f
  // leaves f, g.
  for (auto it = list.listeners.rbegin(); it != list.listeners.rend(); ++it) {
    if (JS_IsSameValue(callback.context(), it->callback.get(), callback.get())) {
      // base() of a reverse iterator points one past its element, so the step forward is what
      // makes erase hit the match.
      list.listeners.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

void destroy_native_listeners(ListenerList& list) {
  list.listeners.clear();
  list.listeners.shrink_to_fit();
}

// Drops the emitters of `ctx` on this thread and leaves those of other contexts. Their ids then
// find nothing.
void cleanup_native_emitters(JSContext* ctx) {
  if (!ctx) return;
  std::vector<NativeEmitter> removed;  // released after the registry is consistent
  for (auto it = registry.emitters.begin(); it != registry.emitters.end();) {
    if (it->second.owner == ctx) {
      removed.push_back(std::move(it->second));
      it = registry.emitters.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace NodeCompat::Qjs
