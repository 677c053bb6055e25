#include "nodecompat/core/loop_turn.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/timers.h"
#include "engine/context.h"

namespace NodeCompat::Qjs {

namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

std::array<LoopModuleHooks, static_cast<size_t>(LoopModule::Count)> module_hooks;

bool runtime_job_pending(JSContext* ctx) { return JS_IsJobPending(JS_GetRuntime(ctx)); }

// The drains in their fixed order. Each enters script only through the script gate, so a
// callback that called process.exit stops every callback behind it; once the gate is shut
// the drains left are not even started. The gate runs the microtask checkpoint after each
// callback they deliver.
int drain_modules(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context->ctx;
  const CallbackDelivery delivery(ctx);
  int delivered = deliver_signals(context);
  if (may_run_script(ctx)) delivered += run_expired_timers(context);
  for (const LoopModuleHooks& hooks : module_hooks) {
    if (hooks.drain && may_run_script(ctx)) delivered += hooks.drain(context);
  }
  if (may_run_script(ctx)) delivered += run_immediates(context);
  return delivered;
}

// One turn: the pending microtasks, the module drains, the microtasks they queued. A main
// context that is exiting runs nothing more; its host is on the way out.
uint16_t run_turn(JSContext* ctx, const std::shared_ptr<qjs::Context>& held, const MicrotaskBudget& budget) {
  if (is_exiting(ctx) && !is_worker_context(ctx)) return 0;
  bool ran = false;
  if (has_pending_microtasks(ctx)) {
    ran = run_microtasks(ctx, budget);
    if (take_fatal_error(ctx)) return ran ? 1 : 0;
    if (has_pending_microtasks(ctx)) return static_cast<uint16_t>((ran ? 1 : 0) | kTurnWorkRemains);
  }
  const int delivered = held ? drain_modules(held) : 0;
  uint16_t work = delivered > 0 ? 1 : (ran ? 1 : 0);
  if (take_fatal_error(ctx)) return work;
  const bool ran2 = run_microtasks(ctx, budget);
  if (ran2) work = 1;
  if (take_fatal_error(ctx)) return work;
  if (runtime_job_pending(ctx) || has_pending_ticks(ctx) || has_pending_rejection_events(ctx) ||
      has_pending_work(ctx)) {
    work |= kTurnWorkRemains;
  }
  return work;
}

}  // namespace

void set_loop_module_hooks(LoopModule module, LoopModuleHooks hooks) {
  LoopModuleHooks& slot = module_hooks[static_cast<size_t>(module)];
  if (slot.drain || slot.has_pending_work || slot.next_timeout_ms || slot.cleanup) {
    std::fprintf(stderr, "loop slot %d is filled twice\n", static_cast<int>(module));
    std::abort();
  }
  slot = hooks;
}

void clear_loop_module_hooks(LoopModule module) { module_hooks[static_cast<size_t>(module)] = {}; }

const LoopModuleHooks& loop_module_hooks(LoopModule module) { return module_hooks[static_cast<size_t>(module)]; }

uint16_t run_loop_turn(JSContext* ctx, const MicrotaskBudget& budget) {
  if (!ctx) return 0;
  std::shared_ptr<qjs::Context> held;
  if (LoopState* s = find_loop_state(ctx)) held = s->owner.lock();
  const uint16_t work = run_turn(ctx, held, budget);
  // Collections during the turn left the engine's own threshold behind.
  if (held && held->runtime) held->runtime->gcPacer.rearm(held->runtime->rt);
  return work;
}

uint16_t pump_context(const std::shared_ptr<qjs::Context>& context, const MicrotaskBudget& budget) {
  if (!context) return 0;
  bind_loop_context(context);
  return run_loop_turn(context->ctx, budget);
}

uint16_t pump_worker_context(JSContext* ctx, const MicrotaskBudget& budget) { return run_loop_turn(ctx, budget); }

bool has_pending_work(JSContext* ctx) {
  if (!ctx) return false;
  if (has_due_timers(ctx) || has_due_immediates(ctx) || NodeCompat::has_pending_console_signal(ctx)) return true;
  for (const LoopModuleHooks& hooks : module_hooks) {
    if (hooks.has_pending_work && hooks.has_pending_work(ctx)) return true;
  }
  return false;
}

int64_t next_timeout_ms(JSContext* ctx) {
  if (!ctx) return kNoDeadline;
  if (runtime_job_pending(ctx) || has_pending_ticks(ctx) || has_pending_rejection_events(ctx) ||
      has_pending_work(ctx)) {
    return 0;
  }
  int64_t best = next_timer_delay_ms(ctx);
  for (LoopModule m : {LoopModule::Http, LoopModule::Net, LoopModule::WebSocket}) {
    if (auto next = loop_module_hooks(m).next_timeout_ms) best = std::min(best, next(ctx));
  }
  return best;
}

bool run_context_microtasks(const std::shared_ptr<qjs::Context>& context, const MicrotaskBudget& budget) {
  return context && run_microtasks(context->ctx, budget);
}

}  // namespace NodeCompat::Qjs
