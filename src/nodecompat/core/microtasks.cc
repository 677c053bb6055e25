#include "nodecompat/core/microtasks.h"

#include <array>
#include <cstdint>
#include <utility>

#include "nodecompat/core/events_module.h"
#include "nodecompat/core/exit_control.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/script_gate.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

uintptr_t identity_of(JSValueConst promise) { return reinterpret_cast<uintptr_t>(JS_VALUE_GET_PTR(promise)); }

qjs::Value take_exception(JSContext* ctx) { return qjs::Value(ctx, JS_GetException(ctx)); }

// The engine job of queue_microtask and of deferred calls: the script callback, then the
// arguments it is called with.
JSValue microtask_job(JSContext* ctx, int argc, JSValueConst* argv) {
  if (argc < 1) return JS_UNDEFINED;
  JSValue result = call_script(ctx, argv[0], JS_UNDEFINED, argc - 1, argv + 1);
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
  return JS_UNDEFINED;
}

// Queues the engine job calling argv[0] with the rest of argv. Queued callbacks run before
// the loop is found empty again, but do not let 'beforeExit' fire once more: only a handle
// they make live does (a listener that only queues a callback would otherwise fire for ever).
int enqueue_script_job(JSContext* ctx, int argc, JSValueConst* argv) {
  return JS_EnqueueJob(ctx, &microtask_job, argc, argv);
}

// The tick is made in its place in the queue, its arguments held as the tick holds them.
JSValue next_tick(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1 || !JS_IsFunction(ctx, argv[0])) return JS_NULL;
  try {
    Tick& tick = tick_state(ctx)->ticks.emplace_back();
    tick.callback = qjs::Value::dup(ctx, argv[0]);
    const auto count = static_cast<uint32_t>(argc - 1);
    if (count > Tick::kInlineArguments) tick.more_arguments.reserve(count - Tick::kInlineArguments);
    for (uint32_t i = 0; i < count; ++i) {
      qjs::Value value = qjs::Value::dup(ctx, argv[i + 1]);
      if (i < Tick::kInlineArguments) tick.inline_arguments[i] = std::move(value);
      else tick.more_arguments.push_back(std::move(value));
    }
    tick.argument_count = count;
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
  return JS_NULL;
}

JSValue deferred_call(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1 || !JS_IsFunction(ctx, argv[0])) return JS_ThrowTypeError(ctx, "deferred call of a non-function");
  if (enqueue_script_job(ctx, argc, argv) < 0) return JS_EXCEPTION;
  return JS_UNDEFINED;
}

void rejection_tracker(JSContext* ctx, JSValueConst promise, JSValueConst reason, bool is_handled, void*) {
  on_promise_rejection(ctx, promise, reason, is_handled);
}

// The budget of one run, read from the process clock.
class BudgetClock {
 public:
  explicit BudgetClock(const MicrotaskBudget& b)
      : max_(b.max_jobs == kUnboundedMicrotasks.max_jobs ? INT64_MAX : b.max_jobs < 1 ? 1 : b.max_jobs),
        limit_(b.max_ms < 0 ? 0 : b.max_ms), start_(NodeCompat::elapsed_ms_since_start()) {}
  // After `count` callbacks: true when the run may do no more.
  bool spent(int64_t count) const { return count >= max_ || over_time_at(count); }

 private:
  // The clock is read after every kClockStride-th callback: a read costs about as much as
  // a short promise job, and a run still ends within a few jobs of its limit.
  static constexpr int64_t kClockStride = 8;
  bool over_time_at(int64_t count) const {
    return limit_ > 0 && (count & (kClockStride - 1)) == 0 && NodeCompat::elapsed_ms_since_start() - start_ > limit_;
  }

  int64_t max_;
  double limit_;
  double start_;
};

enum class AfterCallback { Continue, Stop };
enum class RunKind { Turn, Checkpoint };

// The checks after every tick and job: a pending fatal error or an exit ends the run. The
// turn's own runs act on it here; a checkpoint leaves it to the turn. `s` is the context's
// loop state, looked up once per run: it lives as long as the context.
AfterCallback check_after_callback(JSContext* ctx, const LoopState& s, TickState& ticks, RunKind kind) {
  if (s.fatal_error) {
    ticks.running = false;
    if (kind == RunKind::Turn) take_fatal_error(ctx);
    return AfterCallback::Stop;
  }
  if (is_exiting(s)) {
    ticks.running = false;
    if (kind == RunKind::Turn && s.worker_context) throw_exit_unwind(ctx);
    return AfterCallback::Stop;
  }
  return AfterCallback::Continue;
}

void run_tick(JSContext* ctx, const Tick& tick) {
  // A few arguments are passed from the stack; only a long list takes an allocation.
  constexpr uint32_t kStackArguments = 8;
  std::array<JSValueConst, kStackArguments> stack_args;
  std::vector<JSValueConst> heap_args;
  JSValueConst* args = stack_args.data();
  if (tick.argument_count > kStackArguments) {
    heap_args.resize(tick.argument_count);
    args = heap_args.data();
  }
  for (uint32_t i = 0; i < tick.argument_count; ++i) args[i] = tick.argument(i).get();
  JSValue r = call_script(ctx, tick.callback.get(), JS_UNDEFINED, static_cast<int>(tick.argument_count), args);
  if (JS_IsException(r)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, r);
  }
}

// Runs one pending engine job; false when none ran.
bool execute_job(JSContext* ctx) {
  JSContext* job_ctx = nullptr;
  const int r = JS_ExecutePendingJob(JS_GetRuntime(ctx), &job_ctx);
  if (r == 0) return false;
  if (r < 0 && job_ctx) {
    qjs::Value error = take_exception(job_ctx);
    LoopState* s = loop_state(job_ctx);
    if (!is_exiting(job_ctx)) dispatch_process_error(job_ctx, *s, error, "uncaughtException");
  }
  return true;
}

bool truthy(JSContext* ctx, JSValueConst v) { return JS_ToBool(ctx, v) > 0; }

bool queues_empty(JSContext* ctx, const TickState& ticks) {
  return ticks.ticks.empty() && !JS_IsJobPending(JS_GetRuntime(ctx));
}

// Node's order: every tick (with the ticks they queue), then every promise job (with the
// jobs they queue), and again while either queued more; then the rejection events, and
// again when their listeners queued work. A run that its budget stops leaves the rest
// queued in that order for the next one.
bool run_jobs(JSContext* ctx, const MicrotaskBudget& budget, RunKind kind) {
  if (!ctx) return false;
  TickState& ticks = *tick_state(ctx);
  if (ticks.running) return false;
  if (is_exiting(ctx)) {
    if (kind == RunKind::Turn && is_worker_context(ctx)) throw_exit_unwind(ctx);
    return false;
  }
  const LoopState& s = *loop_state(ctx);
  // Nothing queued, as for most checkpoints: no clock to read, nothing to run.
  if (ticks.ticks.empty() && !JS_IsJobPending(JS_GetRuntime(ctx)) && s.late_handled.empty() &&
      s.pending_checks.empty()) {
    ticks.jobs_first = false;
    return false;
  }
  ticks.running = true;
  const BudgetClock clock(budget);
  int64_t count = 0;
  bool ran = false;
  // A stop with work left: the next run starts where this one stopped.
  const auto stopped_by_budget = [&](bool among_jobs) {
    if (!clock.spent(++count) || queues_empty(ctx, ticks)) return false;
    ticks.jobs_first = among_jobs && JS_IsJobPending(JS_GetRuntime(ctx));
    ticks.running = false;
    return true;
  };
  bool jobs_first = std::exchange(ticks.jobs_first, false);
  for (;;) {
    while (!jobs_first && !ticks.ticks.empty()) {
      Tick tick = std::move(ticks.ticks.front());
      ticks.ticks.pop_front();
      run_tick(ctx, tick);
      ran = true;
      if (check_after_callback(ctx, s, ticks, kind) == AfterCallback::Stop) return true;
      if (stopped_by_budget(false)) return true;
    }
    jobs_first = false;
    while (execute_job(ctx)) {
      ran = true;
      if (check_after_callback(ctx, s, ticks, kind) == AfterCallback::Stop) return true;
      if (stopped_by_budget(true)) return true;
    }
    if (!ticks.ticks.empty()) continue;
    if (!process_rejection_events(ctx)) break;
    ran = true;
    if (!may_run_script(ctx) || queues_empty(ctx, ticks)) break;
  }
  ticks.running = false;
  return ran;
}

}  // namespace

void install_queue_microtask(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  bind_loop_context(context);
  std::weak_ptr<qjs::Context> weak = context;
  qjs::Value fn = context->newFunction(
      [weak](qjs::Context& c, qjs::Value callback) -> qjs::Value {
        if (callback.isFunction()) queue_microtask(weak.lock(), callback, "queueMicrotask");
        return qjs::Value(c.ctx, JS_NULL);
      },
      "queueMicrotask", 1);
  context->global().set("queueMicrotask", std::move(fn));
}

void queue_microtask(const std::shared_ptr<qjs::Context>& context, const qjs::Value& callback, const std::string&) {
  if (!context || !callback.isFunction()) return;
  JSContext* ctx = context->ctx;
  JSValueConst arg = callback.get();
  if (enqueue_script_job(ctx, 1, &arg) < 0) throw qjs::exception(ctx);
}

qjs::Value new_next_tick_function(JSContext* ctx) {
  return qjs::Value::checked(ctx, JS_NewCFunction2(ctx, &next_tick, "nextTick", 0, JS_CFUNC_generic, 0));
}

qjs::Value new_deferred_call_function(JSContext* ctx) {
  return qjs::Value::checked(ctx, JS_NewCFunction2(ctx, &deferred_call, "defer", 1, JS_CFUNC_generic, 0));
}

void install_promise_rejection_tracker(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  bind_loop_context(context);
  JS_SetHostPromiseRejectionTracker(JS_GetRuntime(context->ctx), &rejection_tracker, nullptr);
}

void on_promise_rejection(JSContext* ctx, JSValueConst promise, JSValueConst reason, bool is_handled) {
  if (!ctx) return;
  LoopState& s = *loop_state(ctx);
  const uintptr_t id = identity_of(promise);
  auto it = s.rejections.find(id);
  if (!is_handled) {
    if (it == s.rejections.end()) {
      it = s.rejections.emplace(id, RejectionEntry{}).first;
      it->second.promise = qjs::Value::dup(ctx, promise);
      it->second.reason = qjs::Value::dup(ctx, reason);
    } else {
      it->second.reason = qjs::Value::dup(ctx, reason);
      it->second.handled = false;
    }
    RejectionEntry& e = it->second;
    if (e.check_queued) return;
    e.check_queued = true;
    if (s.owner.lock()) s.pending_checks.push_back(id);
    return;
  }
  if (it == s.rejections.end()) return;
  RejectionEntry& e = it->second;
  e.handled = true;
  if (!e.reported || e.late_handled_queued) return;
  e.late_handled_queued = true;
  if (s.owner.lock()) s.late_handled.push_back(id);
}

bool run_microtasks(JSContext* ctx, const MicrotaskBudget& budget) { return run_jobs(ctx, budget, RunKind::Turn); }

bool run_microtask_checkpoint(JSContext* ctx) { return run_jobs(ctx, kUnboundedMicrotasks, RunKind::Checkpoint); }

bool process_rejection_events(JSContext* ctx) {
  if (!ctx || JS_IsJobPending(JS_GetRuntime(ctx)) || has_pending_ticks(ctx)) return false;
  LoopState* s = find_loop_state(ctx);
  // Nothing queued, the common case: moving the empty queues out would still allocate.
  if (!s || (s->late_handled.empty() && s->pending_checks.empty())) return false;
  std::deque<uintptr_t> late = std::move(s->late_handled);
  std::deque<uintptr_t> checks = std::move(s->pending_checks);
  s->late_handled.clear();
  s->pending_checks.clear();
  const bool any = !late.empty() || !checks.empty();

  for (uintptr_t id : late) {
    auto it = s->rejections.find(id);
    if (it == s->rejections.end()) continue;
    if (it->second.reported) {
      qjs::Value process = process_object_of(ctx);
      if (!process.isNullish()) {
        JSValueConst arg = it->second.promise.get();
        JSValue r = emit_script_event(ctx, process.get(), "rejectionHandled", 1, &arg);
        if (JS_IsException(r)) {
          take_exception(ctx);
        } else {
          JS_FreeValue(ctx, r);
        }
      }
    }
    // The listener may have touched the map: look the entry up again.
    s->rejections.erase(id);
  }
  for (uintptr_t id : checks) {
    report_unhandled_rejection(ctx, id);
    if (!may_run_script(ctx)) break;
  }
  return any;
}

void report_unhandled_rejection(JSContext* ctx, uintptr_t promise_identity) {
  LoopState* s = find_loop_state(ctx);
  if (!s) return;
  auto it = s->rejections.find(promise_identity);
  if (it == s->rejections.end()) return;
  if (it->second.handled) {
    s->rejections.erase(it);
    return;
  }
  it->second.reported = true;
  // Copies: the map may change while listeners run.
  qjs::Value reason = it->second.reason;
  qjs::Value promise = it->second.promise;
  qjs::Value process = process_object_of(ctx);
  if (process.isNullish()) {
    dispatch_process_error(ctx, *s, reason, "unhandledRejection");
  } else {
    JSValueConst args[] = {reason.get(), promise.get()};
    JSValue r = emit_script_event(ctx, process.get(), "unhandledRejection", 2, args);
    if (JS_IsException(r)) {
      qjs::Value thrown = take_exception(ctx);
      if (!thrown.isUndefined()) {
        dispatch_process_error(ctx, *s, thrown, "uncaughtException");
      } else {
        dispatch_process_error(ctx, *s, reason, "unhandledRejection");
      }
    } else {
      const bool taken = truthy(ctx, r);
      JS_FreeValue(ctx, r);
      if (!taken) dispatch_process_error(ctx, *s, reason, "unhandledRejection");
    }
  }
  if (auto again = s->rejections.find(promise_identity); again != s->rejections.end()) again->second.reason.reset();
}

void report_uncaught_exception(JSContext* ctx) {
  if (!ctx) return;
  qjs::Value error = take_exception(ctx);
  LoopState* s = loop_state(ctx);
  if (is_exiting(ctx)) return;
  dispatch_process_error(ctx, *s, error, "uncaughtException");
}

void dispatch_process_error(JSContext* ctx, LoopState& state, const qjs::Value& error, const char* origin) {
  qjs::Value process = process_object_of(ctx);
  if (process.isNullish()) {
    set_fatal_error(ctx, state, error);
    return;
  }
  qjs::Value origin_text(ctx, JS_NewString(ctx, origin));
  JSValueConst args[] = {error.get(), origin_text.get()};
  JSValue monitor = emit_script_event(ctx, process.get(), "uncaughtExceptionMonitor", 2, args);
  if (JS_IsException(monitor)) {
    qjs::Value thrown = take_exception(ctx);
    if (!thrown.isUndefined()) {
      set_fatal_error(ctx, state, thrown);
      return;
    }
  } else {
    JS_FreeValue(ctx, monitor);
  }
  JSValue r = emit_script_event(ctx, process.get(), "uncaughtException", 2, args);
  if (JS_IsException(r)) {
    qjs::Value thrown = take_exception(ctx);
    set_fatal_error(ctx, state, thrown.isUndefined() ? error : thrown);
    return;
  }
  const bool taken = truthy(ctx, r);
  JS_FreeValue(ctx, r);
  if (!taken) set_fatal_error(ctx, state, error);
}

void set_fatal_error(JSContext* ctx, LoopState& state, const qjs::Value& value) {
  if (state.fatal_error) return;
  state.fatal_error = qjs::Value::dup(ctx, value.get());
}

bool has_pending_microtasks(JSContext* ctx) {
  if (!ctx) return false;
  return has_pending_ticks(ctx) || has_pending_rejection_events(ctx) || JS_IsJobPending(JS_GetRuntime(ctx));
}

bool has_pending_ticks(JSContext* ctx) {
  TickState* t = find_tick_state(ctx);
  return t && !t->ticks.empty();
}

bool has_pending_rejection_events(JSContext* ctx) {
  LoopState* s = find_loop_state(ctx);
  return s && (!s->pending_checks.empty() || !s->late_handled.empty());
}

}  // namespace NodeCompat::Qjs
