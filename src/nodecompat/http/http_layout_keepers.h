#pragma once

// The engine lets objects share one property layout only while some live object has the
// very layout that each next added property leads to; an object built one property at a
// time otherwise makes, grows and at last frees a layout of its own. The states of a
// request's streams and most objects the client builds are made that way, and
// their layouts were some tenth of what a request cost. A context keeps, for each such
// build, one hidden object at every step of its layout, made once from a model: later
// objects built the same way then step from one shared layout to the next. Nothing of it
// can be seen by a script: the keepers are reachable from no script value.

#include <quickjs.h>

namespace NodeCompat::Qjs {

enum class HttpLayout : int { ReadableState, WritableState, Count };

// Keeps the steps of `model`'s layout for `layout`, once per context: keeper k is an empty
// object of the model's prototype given the model's first k string-keyed data properties
// with their attributes. `model` must be just built, every property added in the order
// later objects add them; its layout is kept up to its first accessor, and not at all when
// it has symbol keys (they are listed apart from the strings, so their step is unknown).
void keep_layout(JSContext* ctx, HttpLayout layout, JSValueConst model);
// Whether the context keeps `layout` already (or found that it cannot).
bool layout_kept(JSContext* ctx, HttpLayout layout);

// The context teardown's part: its keepers go (every context's on this thread for null).
void release_layout_keepers(JSContext* ctx);

}  // namespace NodeCompat::Qjs
