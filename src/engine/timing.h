#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

// One requestAnimationFrame request.
struct AnimationFrameRequest {
  uint32_t id = 0;
  JSContext* context = nullptr;  // the context that asked
  qjs::Value callback;           // undefined once released
  bool cancelled = false;
};

// The process-wide request lists, shared by all contexts and never reset; only the
// thread of the main context touches them. New requests go to `pending`; a frame step
// works on `current`.
struct AnimationFrameLists {
  std::vector<AnimationFrameRequest> pending;
  std::vector<AnimationFrameRequest> current;
};
AnimationFrameLists& animation_frame_lists();

// Installs `performance.now` (milliseconds since program start) and, with animation
// frames, `requestAnimationFrame` and `cancelAnimationFrame`, each only where the global
// is not already present. Nothing for an empty reference.
void install_timing(std::shared_ptr<qjs::Context> context, bool with_animation_frames);

// Removes the context's animation-frame requests from both lists, releasing their
// callbacks; other contexts' requests stay in order. Nothing for an empty reference.
void teardown_timing(std::shared_ptr<qjs::Context> context);
