#pragma once

// The script classes URL and URLSearchParams over UrlRecord and the query codec. Both are
// native engine classes with one class id per thread; their prototypes are made when the
// globals are installed in a context.

#include <quickjs.h>

#include <memory>

#include "nodecompat/data/url_record.h"
#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// The native record of one URLSearchParams: its pairs and, when a URL's searchParams made
// it, that URL (one counted reference, reported to the collector by the class's mark hook).
struct UrlSearchParamsState {
  QueryPairs pairs;
  JSValue owner = JS_UNDEFINED;
};

// Registers both classes on the context's runtime (URL first) when this thread has not.
void ensure_url_classes(JSContext* ctx);
// Installs globalThis.URL and globalThis.URLSearchParams where they are not functions yet.
// Throws qjs::exception when a constructor cannot be made.
void install_url_globals(JSContext* ctx);
// A new URL object holding a copy of `record`, or the engine's exception value.
JSValue new_url_object(JSContext* ctx, const UrlRecord& record);
// A new URLSearchParams holding a copy of `pairs` and, unless undefined, a reference to
// `owner`; or the engine's exception value.
JSValue new_search_params_object(JSContext* ctx, const QueryPairs& pairs, JSValueConst owner);
// Writes the pairs back into the owner URL's search; does nothing without an owner.
void sync_search_params_owner(JSContext* ctx, const UrlSearchParamsState& state);

}  // namespace NodeCompat::Qjs
