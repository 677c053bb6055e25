// Invokes and page events delivered into the functions scripts registered, promise
// results awaited (asynchronously through the engine's jobs, or synchronously within a
// job bound), and the bridge's teardown.
#include <limits>
#include <stdexcept>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_mgr_internal.h"

using namespace quickjs_mgr;

namespace {

// Both labels are passed to the JSON parser as the source name, so a SyntaxError shows whether an
// invoke or an event carried the malformed payload.
constexpr const char* kInvokeSource = "<plim-invoke>";
constexpr const char* kEventSource = "<plim-event>";

// Parses a payload (empty stands for null); malformed JSON throws qjs::exception with a
// SyntaxError naming `source`.
qjs::Value parse_payload(JSContext* ctx, const std::string& payload, const char* source) {
  const std::string text = payload.empty() ? std::string("null") : payload;
  // JS_ParseJSON needs a zero byte after the text, which c_str() guarantees; the size passed
  // leaves that byte out.
  return qjs::Value::checked(ctx, JS_ParseJSON(ctx, text.c_str(), text.size(), source));
}

// Calls a registered function with `this` undefined and the parsed payload.
qjs::Value call_with_payload(JSContext* ctx, const qjs::Value& fn, const std::string& payload, const char* source) {
  qjs::Value arg = parse_payload(ctx, payload, source);
  // JS_Call only borrows its arguments, so `arg` keeps the parsed value alive until the call
  // returns.
  JSValueConst argv[1] = {arg.get()};
  return qjs::Value::checked(ctx, JS_Call(ctx, fn.get(), JS_UNDEFINED, 1, argv));
}

// The JSON text of a result: undefined and null give `nullish`.
std::string result_text(JSContext* ctx, const qjs::Value& value, const char* nullish) {
  // The asynchronous path passes "null" so the caller gets valid JSON; the synchronous ones pass
  // "" so that no result can be told from a real one.
  if (value.isNullish()) return nullish;
  return json_text(ctx, value.get());
}

// Takes the pending exception out of the context, so it can be read only once per failure.
std::string take_error_text(JSContext* ctx) {
  return NodeCompat::Qjs::value_to_string(qjs::Value(ctx, JS_GetException(ctx)));
}

// The one native function behind both promise callbacks: `magic` is 0 for fulfilled and 1 for
// rejected. `data` holds the manager's address and the pending id. The address owns nothing, so
// the manager must still exist when the engine runs this.
JSValue on_promise_settled(JSContext* ctx, JSValueConst /*this_val*/, int argc, JSValueConst* argv, int magic,
                           JSValueConst* data) {
  int64_t manager = 0;
  int64_t id = 0;
  if (JS_ToBigInt64(ctx, &manager, data[0]) < 0 || JS_ToInt64(ctx, &id, data[1]) < 0) return JS_EXCEPTION;
  reinterpret_cast<QuickjsMgr*>(static_cast<intptr_t>(manager))
      ->settle_promise(static_cast<uint64_t>(id), magic == 1, argc > 0 ? argv[0] : JS_UNDEFINED);
  return JS_UNDEFINED;
}

}  // namespace

void QuickjsMgr::settle_promise(uint64_t id, bool rejected, JSValueConst value) {
  auto it = pending_promises.find(id);
  if (it == pending_promises.end()) return;  // settled already, or torn down
  // The entry leaves the map before the completion runs, so a completion that starts another
  // invoke cannot disturb `it`, and a second settlement of the same id finds nothing.
  InvokeCompletion done = std::move(it->second);
  pending_promises.erase(it);
  if (!done || !context) return;
  JSContext* ctx = context->ctx;
  try {
    qjs::Value settled = qjs::Value::dup(ctx, value);
    if (rejected) {
      done(false, settled.toString(), "handler_threw");
    } else {
      // Serialising can itself fail: a promise fulfilled with a cyclic object throws here and is
      // reported as "handler_threw" although the handler succeeded.
      done(true, result_text(ctx, settled, "null"), "");
    }
  } catch (const qjs::exception&) {
    done(false, take_error_text(ctx), "handler_threw");
  } catch (const std::exception& e) {
    done(false, e.what(), "handler_threw");
  }
}

// Runs the registered handler and answers through `done` before returning, unless the handler
// gives a promise. Then the completion waits in pending_promises until settle_promise or
// teardown_bridge takes it.
void QuickjsMgr::invoke_async(const std::string& name, const std::string& payload, InvokeCompletion done) {
  if (!done) return;
  auto it = handlers.find(name);
  if (it == handlers.end()) {
    std::string out;
    // The fallback comes before the context check, so an unknown name in a stopped world is
    // answered "handler_not_found", not "runtime_unavailable". A fallback result that cannot be
    // serialised also leaves `out` empty and travels as "null".
    const bool answered = call_on_event(name, payload, &out);
    // A fallback answer of undefined or null travels as "null", like every other result.
    if (answered && out.empty()) out = "null";
    // The caller sees which name found no handler, and where handlers come from.
    if (!answered) out = "no script handler is registered for '" + name + "' (plim's registerHandler)";
    done(answered, std::move(out), answered ? "" : "handler_not_found");
    return;
  }
  if (!context || script_exiting(context->ctx)) {
    done(false, "script environment stopped", "runtime_unavailable");
    return;
  }
  JSContext* ctx = context->ctx;
  const qjs::Value handler = it->second;  // the call may replace the registration
  try {
    qjs::Value result = call_with_payload(ctx, handler, payload, kInvokeSource);
    // Only real promises are waited for; a plain object with a `then` method is serialised like
    // any other result and gives "{}".
    if (!JS_IsPromise(result.get())) {
      done(true, result_text(ctx, result, "null"), "");
      return;
    }
    // The handler has already run by now, so "backpressure" does not mean that nothing happened.
    // With 256 invokes pending, the next one that returns a promise is refused, while handlers
    // that answer directly still work.
    if (pending_promises.size() >= kMaxPendingPromises) {
      done(false, "too many pending script promises", "backpressure");
      return;
    }
    const uint64_t id = next_promise_id++;
    auto make_settler = [&](int magic) {
      // The address travels as a BigInt because a double is exact only up to 2^53. The id is an
      // int32 up to 2147483647 and a double above that; on_promise_settled reads either form back.
      JSValue data[2] = {JS_NewBigInt64(ctx, static_cast<int64_t>(reinterpret_cast<intptr_t>(this))),
                         id <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                             ? JS_NewInt32(ctx, static_cast<int32_t>(id))
                             : JS_NewFloat64(ctx, static_cast<double>(id))};
      JSValue fn = JS_NewCFunctionData(ctx, &on_promise_settled, 1, magic, 2, data);
      // JS_NewCFunctionData takes its own references to the data, so these are released whether or
      // not it succeeded.
      JS_FreeValue(ctx, data[0]);
      JS_FreeValue(ctx, data[1]);
      return qjs::Value::checked(ctx, fn);
    };
    qjs::Value on_fulfilled = make_settler(0);
    qjs::Value on_rejected = make_settler(1);
    // A rejection is the handler's failure: the page gets its text, the log says whose.
    pending_promises.emplace(id, [name, done](bool ok, std::string text, std::string code) {
      // teardown_bridge completes the same entries with "runtime_unavailable", which is passed on
      // without being logged as a handler failure.
      if (!ok && code == "handler_threw")
        engine_log()->error("[Qjs] plim handler '{}' failed: {}", log_text(name), log_text(text));
      done(ok, std::move(text), std::move(code));
    });
    // The entry is registered before `then` is called, so a settlement always has an entry to
    // find. If attaching fails, the entry is removed and the outer catch reports the failure
    // instead.
    try {
      qjs::Value then = result["then"];
      JSValueConst callbacks[2] = {on_fulfilled.get(), on_rejected.get()};
      qjs::Value::checked(ctx, JS_Call(ctx, then.get(), result.get(), 2, callbacks));
    } catch (...) {
      pending_promises.erase(id);
      throw;
    }
  } catch (const qjs::exception&) {
    // An exception that only unwinds an exiting script is not the handler's failure: it is
    // answered as a stopped environment and not logged.
    if (drop_exit_unwind(ctx)) {
      done(false, "script environment stopped", "runtime_unavailable");
    } else {
      const ScriptError error = take_script_error(ctx);
      engine_log()->error("[Qjs] plim handler '{}' failed: {}{}{}", log_text(name), log_text(error.text),
                          error.stack.empty() ? "" : "\n", log_lines(error.stack));
      // The caller gets the message alone; the stack goes only to the log.
      done(false, error.text, "handler_threw");
    }
  } catch (const std::exception& e) {
    engine_log()->error("[Qjs] plim handler '{}' failed: {}", log_text(name), log_text(e.what()));
    done(false, e.what(), "handler_threw");
  }
}

// Calls the listeners in registration order and returns true if at least one finished. With three
// listeners of which the second throws, the third still runs and the result is true. The entry
// module's event function is tried only when there are no listeners, not when they all fail.
bool QuickjsMgr::deliver_event(const std::string& name, const std::string& payload) {
  auto it = listeners.find(name);
  if (it == listeners.end() || it->second.empty() || !context) return call_on_event(name, payload, nullptr);
  JSContext* ctx = context->ctx;
  // A copy: listeners added or removed during this delivery do not change it.
  const std::vector<qjs::Value> snapshot = it->second;
  bool delivered = false;
  for (const auto& listener : snapshot) {
    if (script_exiting(ctx)) break;
    try {
      // Each listener's promise must settle before the next listener starts. One that waits for a
      // timer throws here and is logged as failed.
      await_settled(call_with_payload(ctx, listener, payload, kEventSource));
      delivered = true;
    } catch (const qjs::exception&) {
      if (drop_exit_unwind(ctx)) break;
      engine_log()->error("[Qjs] plim listener '{}' failed: {}", log_text(name), log_text(take_error_text(ctx)));
    } catch (const std::exception& e) {
      engine_log()->error("[Qjs] plim listener '{}' failed: {}", log_text(name), log_text(e.what()));
    }
  }
  return delivered;
}

// The synchronous counterpart of invoke_async: a promise must settle within await_settled's job
// bound. `out` may be null, and it is left untouched when the result is false.
bool QuickjsMgr::invoke_text(const std::string& name, const std::string& payload, std::string* out) {
  auto it = handlers.find(name);
  if (it == handlers.end()) return call_on_event(name, payload, out);
  if (!context || script_exiting(context->ctx)) return false;
  JSContext* ctx = context->ctx;
  const qjs::Value handler = it->second;
  try {
    qjs::Value result = await_settled(call_with_payload(ctx, handler, payload, kInvokeSource));
    if (out) *out = result_text(ctx, result, "");
    return true;
  } catch (const qjs::exception&) {
    if (drop_exit_unwind(ctx)) return false;
    engine_log()->error("[Qjs] plim handler '{}' failed: {}", log_text(name), log_text(take_error_text(ctx)));
  } catch (const std::exception& e) {
    engine_log()->error("[Qjs] plim handler '{}' failed: {}", log_text(name), log_text(e.what()));
  }
  return false;
}

qjs::Value QuickjsMgr::await_settled(qjs::Value value) {
  if (!context || !JS_IsPromise(value.get())) return value;
  JSContext* ctx = context->ctx;
  // Runs whatever jobs the runtime has queued, not just this promise's, until it settles, the
  // queue is empty or 10000 jobs have run. Timers are not pumped here.
  for (int jobs = 0; JS_PromiseState(ctx, value.get()) == JS_PROMISE_PENDING && runtime &&
                     JS_IsJobPending(runtime->rt) && jobs < kMaxSettleJobs;
       ++jobs) {
    JSContext* job_ctx = nullptr;
    // The exception of a failed job lies in the context that ran it, which may differ from the
    // main one.
    if (JS_ExecutePendingJob(runtime->rt, &job_ctx) < 0) throw qjs::exception(job_ctx ? job_ctx : ctx);
  }
  switch (JS_PromiseState(ctx, value.get())) {
    case JS_PROMISE_PENDING:
      // Reached when the queue ran dry or the job bound was hit. The promise is not cancelled, so
      // its script may still continue later.
      throw std::runtime_error("QuickJS plim handler returned a Promise pending on timer/IO");
    case JS_PROMISE_REJECTED:
      // JS_Throw takes over the result's reference. Rethrowing lets callers handle a rejection in
      // the same catch as a direct throw.
      JS_Throw(ctx, JS_PromiseResult(ctx, value.get()));
      throw qjs::exception(ctx);
    default:
      return qjs::Value(ctx, JS_PromiseResult(ctx, value.get()));
  }
}

// Unlike listeners, this function gets the payload as unparsed text, and its result is not
// awaited: a returned promise is serialised as it stands.
bool QuickjsMgr::call_on_event(const std::string& name, const std::string& payload, std::string* out) {
  if (!present(on_event_fn) || !context || script_exiting(context->ctx)) return false;
  JSContext* ctx = context->ctx;
  try {
    qjs::Value result = on_event_fn.call<qjs::Value>(name, payload);
    if (out) {
      try {
        *out = result_text(ctx, result, "");
      } catch (const qjs::exception&) {
        // The event was handled even if its result cannot be serialised, so the exception is
        // cleared and the call still returns true with empty text.
        JS_FreeValue(ctx, JS_GetException(ctx));
        out->clear();
      }
    }
    return true;
  } catch (const qjs::exception&) {
    if (!drop_exit_unwind(ctx)) log_script_exception(ctx);
  } catch (const std::exception& e) {
    log_native_exception(e);
  }
  return false;
}

void QuickjsMgr::teardown_bridge() {
  // The map is emptied before any completion runs, so a completion that reaches back into the
  // manager cannot disturb the loop, and a promise settling later finds no entry.
  auto pending = std::move(pending_promises);
  pending_promises.clear();
  for (auto& [id, done] : pending)
    if (done) done(false, "script environment stopped", "runtime_unavailable");
  // Handlers and listeners hold engine values, which must be released before the runtime is freed.
  handlers.clear();
  listeners.clear();
}
