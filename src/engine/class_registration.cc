/*
 * Registers a native class once per runtime and records its display name only after the engine has
 * accepted it.
 */
#include "engine/class_registration.h"

#include "engine/context.h"
#include "engine/value.h"

namespace qjs {

void register_runtime_class(JSContext* ctx, JSClassID& id, const char* name, JSClassFinalizer* finalizer,
                            JSClassGCMark* mark) {
  if (id == 0) id = allocate_class_id();
  JSRuntime* rt = JS_GetRuntime(ctx);
  // An id can be nonzero because another runtime used it first, so each runtime is asked.
  if (JS_IsRegisteredClass(rt, id)) return;
  JSClassDef def{};
  def.class_name = name;
  def.finalizer = finalizer;
  def.gc_mark = mark;
  if (JS_NewClass(rt, id, &def) < 0) {
    JS_ThrowInternalError(ctx, "cannot register the %s class", name);
    throw exception(ctx);
  }
  register_class_name(id, name);
}

}  // namespace qjs
