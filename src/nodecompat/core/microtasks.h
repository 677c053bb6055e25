#pragma once

#include <quickjs.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/value.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

struct LoopState;

// How much one microtask run may do: at most max_jobs ticks and jobs together (values
// below 1 count as 1) and, when max_ms is above 0, at most that many milliseconds.
struct MicrotaskBudget {
  int32_t max_jobs = 1000;
  double max_ms = 1.0;
};

// No limit at all: the run ends when the tick and job queues are empty, as a microtask
// checkpoint after a callback does. Only a host that has other work of its own to do
// between turns (the window's frame) bounds the turn's runs.
inline constexpr MicrotaskBudget kUnboundedMicrotasks{std::numeric_limits<int32_t>::max(), 0.0};

// Defines the global `queueMicrotask`.
void install_queue_microtask(const std::shared_ptr<qjs::Context>& context);
// Queues `callback` as an engine job; does nothing for a non-function. Throws
// qjs::exception when the engine refuses the job.
void queue_microtask(const std::shared_ptr<qjs::Context>& context, const qjs::Value& callback,
                     const std::string& label);
// `process.nextTick` (length 0): queues a function with the arguments after it, ignores
// anything else without an error, and returns null.
qjs::Value new_next_tick_function(JSContext* ctx);
// A function (fn, ...args) that queues one engine job calling fn with exactly those
// arguments: what queueMicrotask does with a closure over them, without the closure.
// For the builtin scripts' own deferrals; fn must be a function (a TypeError otherwise).
qjs::Value new_deferred_call_function(JSContext* ctx);
void install_promise_rejection_tracker(const std::shared_ptr<qjs::Context>& context);
void on_promise_rejection(JSContext* ctx, JSValueConst promise, JSValueConst reason, bool is_handled);

// Ticks, then engine jobs, then rejection events; true when anything ran.
bool run_microtasks(JSContext* ctx, const MicrotaskBudget& budget);
// The same run, without a budget, between two callbacks of a drain: it empties the queues,
// so each callback's microtasks all run before the next callback. A fatal error or an exit
// stops it and is left for the turn to act on, so no drain is unwound from under its queue.
bool run_microtask_checkpoint(JSContext* ctx);
bool process_rejection_events(JSContext* ctx);
void report_unhandled_rejection(JSContext* ctx, uintptr_t promise_identity);
// Takes the pending exception and, unless the context is exiting, dispatches it with
// origin "uncaughtException". Every native caller of a script callback calls it when the
// callback throws.
void report_uncaught_exception(JSContext* ctx);
void dispatch_process_error(JSContext* ctx, LoopState& state, const qjs::Value& error, const char* origin);
// The first fatal error wins.
void set_fatal_error(JSContext* ctx, LoopState& state, const qjs::Value& value);

bool has_pending_microtasks(JSContext* ctx);
bool has_pending_ticks(JSContext* ctx);
bool has_pending_rejection_events(JSContext* ctx);

}  // namespace NodeCompat::Qjs
