/*
 * Stores numeric ids on script objects under private symbols and reads them back when a shared
 * native is called. A method set is created with its keys, filled by its maker and kept per
 * context; define_keyed_ids then marks each object with those same keys. keyed_number_of is the
 * reading side, and its 0 stands for no id.
 */
#include "nodecompat/http/http_keyed_function.h"

#include "nodecompat/http/http_context_state.h"

namespace NodeCompat::Qjs {

namespace keyed_function_detail {

// Walks the prototype chain by hand and stops at the first object owning the key, even if its
// value is not a number, which gives 0.
int64_t keyed_number_of(JSContext* ctx, JSValueConst self, JSValueConst key) {
  if (!JS_IsObject(self)) return 0;
  JSAtom atom = JS_ValueToAtom(ctx, key);
  if (atom == JS_ATOM_NULL) return 0;
  int64_t number = 0;
  qjs::Value current = qjs::Value::dup(ctx, self);
  // A bound on the walk: a proxy can be its own target's prototype.
  for (int step = 0; step < 64 && current.isObject(); ++step) {
    JSValueConst object = current.get();
    const bool proxy = JS_IsProxy(object);
    if (!proxy) {
      JSPropertyDescriptor desc;
      const int found = JS_GetOwnProperty(ctx, &desc, object, atom);
      if (found > 0) {
        if (JS_IsNumber(desc.value) && JS_ToInt64(ctx, &number, desc.value) < 0) number = 0;
        // The descriptor owns its three values, so each must be freed, getter and setter included.
        JS_FreeValue(ctx, desc.value);
        JS_FreeValue(ctx, desc.getter);
        JS_FreeValue(ctx, desc.setter);
        break;
      }
      if (found < 0) break;
    }
    // An ordinary object's prototype runs no script; a proxy's target is read, not trapped.
    JSValue next = proxy ? JS_GetProxyTarget(ctx, object) : JS_GetPrototype(ctx, object);
    if (JS_IsException(next)) break;
    current = qjs::Value(ctx, next);
  }
  // A failed lookup counts as not found, so its pending exception is cleared rather than left to
  // surface in a later engine call.
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeAtom(ctx, atom);
  return number;
}

}  // namespace keyed_function_detail

KeyedMethodSet new_keyed_method_set(JSContext* ctx, const char* kind, bool with_generation) {
  KeyedMethodSet set;
  set.idKey = qjs::Value::checked(ctx, JS_NewPrivateSymbol(ctx, kind));
  set.generationKey = with_generation ? qjs::Value::checked(ctx, JS_NewPrivateSymbol(ctx, "generation"))
                                      : qjs::Value(ctx, JS_UNDEFINED);
  return set;
}

const KeyedMethodSet& shared_keyed_methods(const std::shared_ptr<qjs::Context>& context,
                                           KeyedMethodSet HttpKeyedMethods::*slot,
                                           KeyedMethodSet (*make)(const std::shared_ptr<qjs::Context>&)) {
  // An empty method list means not made yet. If make throws, the slot stays empty and the next
  // call tries again.
  KeyedMethodSet& held = http_thread_tables().http_keyed_methods[context->ctx].*slot;
  if (held.methods.empty()) held = make(context);
  return held;
}

namespace {

void define_keyed_number(JSContext* ctx, JSValueConst object, const qjs::Value& key, int64_t number) {
  JSAtom atom = JS_ValueToAtom(ctx, key.get());
  if (atom == JS_ATOM_NULL) throw qjs::exception(ctx);
  // The new number needs no freeing here, as the define call consumes it; only the atom is
  // released, before any throw.
  const int defined = JS_DefinePropertyValue(ctx, object, atom, JS_NewInt64(ctx, number), 0);
  JS_FreeAtom(ctx, atom);
  if (defined < 0) throw qjs::exception(ctx);
}

}  // namespace

void define_keyed_ids(JSContext* ctx, JSValueConst object, const KeyedMethodSet& keys, int32_t id,
                      uint64_t generation) {
  define_keyed_number(ctx, object, keys.idKey, id);
  // A generation is a count of requests made: it stays far below 2^53, where a number would
  // stop holding it exactly.
  if (!keys.generationKey.isUndefined()) define_keyed_number(ctx, object, keys.generationKey, static_cast<int64_t>(generation));
}

}  // namespace NodeCompat::Qjs
