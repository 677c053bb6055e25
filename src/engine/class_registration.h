#pragma once

#include <quickjs.h>

namespace qjs {

// Makes a native class known to the context's runtime: takes an id from the layer's range
// when `id` is still 0 (ids are kept per thread by the callers), then registers `name`
// with its finalizer and mark hook unless the runtime already knows the id. Throws
// qjs::exception, with an InternalError pending, when the engine refuses.
void register_runtime_class(JSContext* ctx, JSClassID& id, const char* name, JSClassFinalizer* finalizer,
                            JSClassGCMark* mark = nullptr);

}  // namespace qjs
