#include "engine/gc_pacer.h"

#include <algorithm>

namespace qjs {

void GcPacer::rearm(JSRuntime* rt) {
  if (!rt) return;
  const size_t threshold = JS_GetGCThreshold(rt);
  // Unchanged since we armed it: the engine has not collected, the live size is unknown
  // and the threshold still holds.
  if (threshold == armed_) return;
  if (!limitKnown_) {
    JSMemoryUsage usage;
    JS_ComputeMemoryUsage(rt, &usage);
    limit_ = usage.malloc_limit > 0 ? static_cast<size_t>(usage.malloc_limit) : 0;
    limitKnown_ = true;
  }
  // The engine left live + live / 2 after its last collection.
  const size_t live = threshold / 3 * 2;
  size_t headroom = kHeadroom;
  if (limit_ != 0) headroom = limit_ > live ? std::min(headroom, (limit_ - live) / 2) : 0;
  armed_ = std::max(threshold, live + headroom);
  if (armed_ != threshold) JS_SetGCThreshold(rt, armed_);
}

}  // namespace qjs
