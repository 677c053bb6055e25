/*
 * Gives scripts a millisecond clock and the request side of animation frames. A request joins the
 * pending list under a fresh id, a cancel only flags its entry, and dropping a context erases its
 * entries from both lists. Since the lists are shared between contexts, each entry carries the
 * context pointer by which removal picks it out.
 */
#include "engine/timing.h"

#include <algorithm>
#include <chrono>

#include "diagnostics/engine_logger.h"
#include "engine/qjs.h"

namespace {

// Taken while static data is initialised, before main runs.
const std::chrono::steady_clock::time_point time_base = std::chrono::steady_clock::now();

// One counter serves all contexts, because cancelling looks an entry up by id alone. It starts at
// 1, as a request without a function answers 0.
uint32_t next_request_id = 1;

double milliseconds_since_start() {
  const auto elapsed = std::chrono::steady_clock::now() - time_base;
  // Counting in nanoseconds before dividing keeps the fraction: 1,500,000 ns becomes 1.5.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1'000'000.0;
}

void remove_requests_of(JSContext* ctx) {
  for (auto* list : {&animation_frame_lists().current, &animation_frame_lists().pending}) {
    std::erase_if(*list, [ctx](AnimationFrameRequest& r) {
      if (r.context != ctx) return false;
      r.callback.reset();
      return true;
    });
  }
}

// The entry stays in place with its callback still held, so the other positions in the list do not
// shift. An id that is not found is ignored.
void mark_cancelled(std::vector<AnimationFrameRequest>& list, uint32_t id) {
  auto it = std::find_if(list.begin(), list.end(), [id](const AnimationFrameRequest& r) { return r.id == id; });
  if (it != list.end()) it->cancelled = true;
}

// Sets the global unless a value other than the engine's own `performance` is there.
const char* install_global(qjs::Context& context, qjs::Value& global, const char* name, qjs::Value value) {
  qjs::Value existing = global[name];
  // The engine's own object is recognised by identity, so it gives way to the replacement, while
  // an object the host or a script put there stays. A global that is null or undefined counts as
  // absent.
  const bool engine_default = JS_IsObject(existing.get()) &&
                              JS_IsStrictEqual(context.ctx, existing.get(), context.enginePerformance.get());
  if (!existing.isNullish() && !engine_default) return "already present";
  global.set(name, std::move(value));
  return "installed";
}

}  // namespace

AnimationFrameLists& animation_frame_lists() {
  // Never destroyed: entries hold script values that must not be freed after main.
  static auto* lists = new AnimationFrameLists;
  return *lists;
}

void install_timing(std::shared_ptr<qjs::Context> context, bool with_animation_frames) {
  if (!context) return;
  qjs::Context& c = *context;
  qjs::Value global = c.global();

  qjs::Value performance = c.newObject();
  performance.set("now", c.newFunction([] { return milliseconds_since_start(); }, "now", 0));
  const char* performance_state = install_global(c, global, "performance", std::move(performance));
  if (!with_animation_frames) {
    engine_log()->info("[Timing] performance={} (CLI mode: no rAF \xE2\x80\x94 there is no frame loop)",
                       performance_state);
    return;
  }

  auto request = [](qjs::Context& ctx, qjs::rest<qjs::Value> args) -> int64_t {
    if (args.empty() || !args[0].isFunction()) return 0;
    const uint32_t id = next_request_id++;
    animation_frame_lists().pending.push_back({id, ctx.ctx, std::move(args[0]), false});
    return id;
  };
  auto cancel = [](qjs::rest<qjs::Value> args) {
    if (args.empty()) return;
    const auto id = static_cast<uint32_t>(args[0].as<int32_t>());
    // Both lists are searched, since the id does not tell whether a frame step already works on
    // the request.
    mark_cancelled(animation_frame_lists().current, id);
    mark_cancelled(animation_frame_lists().pending, id);
  };
  const char* request_state =
      install_global(c, global, "requestAnimationFrame", c.newFunction(request, "requestAnimationFrame", 1));
  const char* cancel_state =
      install_global(c, global, "cancelAnimationFrame", c.newFunction(cancel, "cancelAnimationFrame", 1));
  // Requests must not outlive their context, even when its owner never tears timing down.
  c.cleanupCallbacks.push_back([ctx = c.ctx] { remove_requests_of(ctx); });
  engine_log()->info("[Timing] performance={} requestAnimationFrame={} cancelAnimationFrame={}", performance_state,
                     request_state, cancel_state);
}

void teardown_timing(std::shared_ptr<qjs::Context> context) {
  if (!context) return;
  // The cleanup callback registered at install does the same removal; running both is harmless, as
  // the second pass finds only requests made since.
  remove_requests_of(context->ctx);
}
