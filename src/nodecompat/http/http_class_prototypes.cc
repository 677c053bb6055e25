/*
 * Sets the prototype that the http classes loader cached for the context on an object made by the
 * natives; the slot's number is a direct index into that cache.
 */
#include "nodecompat/http/http_class_prototypes.h"

#include "engine/value.h"
#include "nodecompat/http/http_context_state.h"

namespace NodeCompat::Qjs {

void give_class_prototype(JSContext* ctx, JSValueConst object, HttpClassSlot slot) {
  auto& caches = http_thread_tables().http_class_caches;
  auto found = caches.find(ctx);
  if (found == caches.end()) return;
  const qjs::Value& prototype = found->second.values[static_cast<int>(slot)];
  if (prototype.isUndefined()) return;
  if (JS_SetPrototype(ctx, object, prototype.get()) < 0) throw qjs::exception(ctx);
}

}  // namespace NodeCompat::Qjs
