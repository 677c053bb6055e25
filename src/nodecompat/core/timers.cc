#include "nodecompat/core/timers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "engine/qjs.h"

namespace NodeCompat::Qjs {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// A handle's own properties, in the order they are set: the id, then its functions.
constexpr const char* kHandleKeys[] = {"id", "ref", "unref", "hasRef", "refresh", "valueOf", "toString"};
constexpr int kHandleKeyCount = static_cast<int>(std::size(kHandleKeys));

struct TimerState {
  int32_t next_id = 1;
  std::map<int32_t, TimerRecord> timers;
  // The atoms of kHandleKeys, made with the first handle (JS_ATOM_NULL until then) and
  // freed with the state, so that making a handle hashes no property name.
  JSAtom keys[kHandleKeyCount] = {};
};

thread_local std::unordered_map<JSContext*, std::unique_ptr<TimerState>> timer_states;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TimerState* find_state(JSContext* ctx) {
  auto it = timer_states.find(ctx);
  return it == timer_states.end() ? nullptr : it->second.get();
}

TimerState& state_of(JSContext* ctx) {
  auto& slot = timer_states[ctx];
  if (!slot) slot = std::make_unique<TimerState>();
  return *slot;
}

// The next id, never 0 or below: after the largest id the count starts again at 1 and
// skips ids that are still in use.
int32_t take_id(TimerState& s) {
  for (;;) {
    int32_t id = s.next_id;
    s.next_id = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
    if (id > 0 && !s.timers.count(id)) return id;
  }
}

qjs::Value null_value(JSContext* ctx) { return qjs::Value(ctx, JS_NULL); }

int32_t add_record(JSContext* ctx, const std::vector<qjs::Value>& args, size_t first_arg, TimerRecord record) {
  if (args.empty() || !args[0].isFunction()) throw std::runtime_error("Timer callback must be a function");
  TimerState& s = state_of(ctx);
  record.id = take_id(s);
  record.callback = args[0];
  for (size_t i = first_arg; i < args.size(); ++i) record.arguments.push_back(args[i]);
  const int32_t id = record.id;
  const HandleKind kind = record.kind;
  s.timers.emplace(id, std::move(record));
  register_handle(ctx, kind, id, true, true);
  return id;
}

void remove_record(JSContext* ctx, TimerState& s, int32_t id) {
  auto it = s.timers.find(id);
  if (it == s.timers.end()) return;
  release_handle(ctx, it->second.kind, id);
  s.timers.erase(it);
}

// The id a clear function names, or none (0).
int32_t id_from_handle(JSContext* ctx, const qjs::Value& handle) {
  JSValueConst v = handle.get();
  int32_t id = 0;
  if (JS_IsNumber(v)) {
    JS_ToInt32(ctx, &id, v);
    return id;
  }
  if (!JS_IsObject(v)) return 0;
  TimerState* s = find_state(ctx);
  const JSAtom id_atom = s && s->keys[0] != JS_ATOM_NULL ? s->keys[0] : JS_ATOM_NULL;
  qjs::Value field(ctx, id_atom != JS_ATOM_NULL ? JS_GetProperty(ctx, v, id_atom) : JS_GetPropertyStr(ctx, v, "id"));
  if (JS_IsException(field.get())) {
    report_uncaught_exception(ctx);
    return 0;
  }
  if (JS_IsNumber(field.get())) {
    JS_ToInt32(ctx, &id, field.get());
    return id;
  }
  qjs::Value value_of(ctx, JS_GetPropertyStr(ctx, v, "valueOf"));
  if (JS_IsException(value_of.get())) {
    report_uncaught_exception(ctx);
    return 0;
  }
  if (!value_of.isFunction()) return 0;
  qjs::Value result(ctx, JS_Call(ctx, value_of.get(), v, 0, nullptr));
  if (JS_IsException(result.get())) {
    report_uncaught_exception(ctx);
    return 0;
  }
  if (JS_IsNumber(result.get())) JS_ToInt32(ctx, &id, result.get());
  return id;
}

int run_records(JSContext* ctx, bool immediates) {
  TimerState* s = ctx ? find_state(ctx) : nullptr;
  if (!s || s->timers.empty()) return 0;
  const int64_t now = now_ns();
  std::vector<std::pair<int64_t, int32_t>> due;
  for (const auto& [id, r] : s->timers) {
    if (r.immediate == immediates && r.due <= now) due.emplace_back(r.due, id);
  }
  std::sort(due.begin(), due.end());
  int count = 0;
  for (const auto& [when, id] : due) {
    s = find_state(ctx);  // a callback may have torn the state down
    if (!s) break;
    auto it = s->timers.find(id);
    if (it == s->timers.end()) continue;
    qjs::Value callback = it->second.callback;
    std::vector<qjs::Value> arguments = it->second.arguments;
    std::vector<JSValueConst> argv;
    argv.reserve(arguments.size());
    for (const qjs::Value& a : arguments) argv.push_back(a.get());
    JSValue r = call_script(ctx, callback.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
    if (JS_IsException(r)) {
      report_uncaught_exception(ctx);
    } else {
      JS_FreeValue(ctx, r);
    }
    ++count;
    s = find_state(ctx);
    if (!s) break;
    it = s->timers.find(id);
    if (it == s->timers.end()) continue;
    if (it->second.repeat) {
      it->second.due = due_after(now_ns(), it->second.delay);
    } else if (immediates || it->second.due == when) {
      remove_record(ctx, *s, id);
    }  // else the timeout's callback refreshed it: it stays armed for its new time
  }
  return count;
}

bool any_due(JSContext* ctx, bool immediates) {
  TimerState* s = ctx ? find_state(ctx) : nullptr;
  if (!s) return false;
  const int64_t now = now_ns();
  for (const auto& [id, r] : s->timers) {
    if (r.immediate == immediates && r.due <= now) return true;
  }
  return false;
}

TimerRecord* find_record(JSContext* ctx, int32_t id) {
  TimerState* s = find_state(ctx);
  if (!s) return nullptr;
  auto it = s->timers.find(id);
  return it == s->timers.end() ? nullptr : &it->second;
}

// The handle's functions. Each is the engine's own function with the timer id as its
// data: it acts on that id whatever `this` it is called with, and making one allocates
// nothing beside the function object. After the context's timer state is gone they find
// no record and do nothing.
JSValue handle_ref(JSContext* ctx, int32_t id) {
  if (TimerRecord* r = find_record(ctx, id)) {
    r->ref = true;
    ref_handle(ctx, r->kind, id);
  }
  return JS_UNDEFINED;
}

JSValue handle_unref(JSContext* ctx, int32_t id) {
  if (TimerRecord* r = find_record(ctx, id)) {
    r->ref = false;
    unref_handle(ctx, r->kind, id);
  }
  return JS_UNDEFINED;
}

JSValue handle_has_ref(JSContext* ctx, int32_t id) {
  const TimerRecord* r = find_record(ctx, id);
  return JS_NewBool(ctx, r && r->ref);
}

JSValue handle_refresh(JSContext* ctx, int32_t id) {
  if (TimerRecord* r = find_record(ctx, id)) r->due = due_after(now_ns(), r->delay);
  return JS_UNDEFINED;
}

JSValue handle_value_of(JSContext* ctx, int32_t id) { return JS_NewInt32(ctx, id); }

JSValue handle_to_string(JSContext* ctx, int32_t id) {
  return JS_NewString(ctx, ("[TimerHandle " + std::to_string(id) + "]").c_str());
}

template <JSValue (*Body)(JSContext*, int32_t)>
JSValue handle_function(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValueConst* data) {
  return Body(ctx, JS_VALUE_GET_INT(data[0]));
}

// A function whose answer is the `this` it was called with: ref, unref and refresh answer
// their handle, so that `const t = setInterval(f, 1000).unref()` keeps a handle that
// clearInterval can stop.
template <JSValue (*Body)(JSContext*, int32_t)>
JSValue handle_chain_function(JSContext* ctx, JSValueConst this_val, int, JSValueConst*, int, JSValueConst* data) {
  Body(ctx, JS_VALUE_GET_INT(data[0]));
  return JS_DupValue(ctx, this_val);
}

// The functions of kHandleKeys after the id, in that order.
constexpr JSCFunctionData* kHandleFunctions[] = {
    &handle_chain_function<handle_ref>,     &handle_chain_function<handle_unref>,
    &handle_function<handle_has_ref>,       &handle_chain_function<handle_refresh>,
    &handle_function<handle_value_of>,      &handle_function<handle_to_string>};
static_assert(std::size(kHandleFunctions) == kHandleKeyCount - 1);

qjs::Value new_id_function(JSContext* ctx, JSCFunctionData* fn, const char* name, int32_t id) {
  JSValue data = JS_NewInt32(ctx, id);
  return qjs::Value::checked(ctx, JS_NewCFunctionData2(ctx, fn, name, 0, 0, 1, &data));
}

void free_keys(JSContext* ctx, TimerState& s) {
  for (JSAtom& key : s.keys) {
    if (key != JS_ATOM_NULL) JS_FreeAtom(ctx, key);
    key = JS_ATOM_NULL;
  }
}

}  // namespace

int64_t due_after(int64_t now, int64_t delay_ms) {
  constexpr int64_t kNsPerMs = 1'000'000;
  if (delay_ms > (kNever - now) / kNsPerMs) return kNever;
  return now + delay_ms * kNsPerMs;
}

int64_t timer_delay_from(JSContext* ctx, JSValueConst value) {
  double d = 0;
  if (JS_ToFloat64(ctx, &d, value) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  if (std::isnan(d) || std::isinf(d) || d < 0) return 0;
  if (d >= 9223372036854775808.0) return kNever;
  return static_cast<int64_t>(d);
}

qjs::Value create_timer(const std::shared_ptr<qjs::Context>& context, const std::vector<qjs::Value>& args,
                        bool repeat) {
  JSContext* ctx = context->ctx;
  if (args.empty() || !args[0].isFunction()) throw std::runtime_error("Timer callback must be a function");
  TimerRecord r;
  r.repeat = repeat;
  r.delay = args.size() < 2 ? 0 : timer_delay_from(ctx, args[1].get());
  r.due = due_after(now_ns(), r.delay);
  const int32_t id = add_record(ctx, args, 2, std::move(r));
  return new_timer_handle(context, id, HandleKind::Timeout);
}

qjs::Value create_immediate(const std::shared_ptr<qjs::Context>& context, const std::vector<qjs::Value>& args) {
  TimerRecord r;
  r.immediate = true;
  r.kind = HandleKind::Immediate;
  r.due = now_ns();
  const int32_t id = add_record(context->ctx, args, 1, std::move(r));
  return new_timer_handle(context, id, HandleKind::Immediate);
}

qjs::Value new_timer_handle(const std::shared_ptr<qjs::Context>& context, int32_t id, HandleKind) {
  JSContext* ctx = context->ctx;
  TimerState& s = state_of(ctx);
  if (s.keys[0] == JS_ATOM_NULL) {
    for (int i = 0; i < kHandleKeyCount; ++i) s.keys[i] = JS_NewAtom(ctx, kHandleKeys[i]);
  }
  // Set as a script's assignments would be, in the order of kHandleKeys.
  qjs::Value handle = qjs::Value::checked(ctx, JS_NewObject(ctx));
  if (JS_SetProperty(ctx, handle.get(), s.keys[0], JS_NewInt32(ctx, id)) < 0) throw qjs::exception(ctx);
  for (int i = 1; i < kHandleKeyCount; ++i) {
    qjs::Value fn = new_id_function(ctx, kHandleFunctions[i - 1], kHandleKeys[i], id);
    if (JS_SetProperty(ctx, handle.get(), s.keys[i], fn.release()) < 0) throw qjs::exception(ctx);
  }
  return handle;
}

qjs::Value new_int_function(const std::shared_ptr<qjs::Context>& context, int32_t value) {
  return new_id_function(context->ctx, &handle_function<handle_value_of>, "valueOf", value);
}

void clear_timer(const std::shared_ptr<qjs::Context>& context, const qjs::Value& handle) {
  JSContext* ctx = context->ctx;
  const int32_t id = id_from_handle(ctx, handle);
  TimerState* s = find_state(ctx);
  if (id <= 0 || !s) return;
  remove_record(ctx, *s, id);
}

qjs::Value build_timers_module(const std::shared_ptr<qjs::Context>& context) {
  qjs::Context& c = *context;
  std::weak_ptr<qjs::Context> weak = context;
  qjs::Value module = c.newObject();
  auto setter = [&](const char* name, int kind) {
    module.set(name, c.newFunction(
                         [weak, kind](qjs::rest<qjs::Value> args) -> qjs::Value {
                           auto strong = weak.lock();
                           if (!strong) return {};
                           if (kind == 2) return create_immediate(strong, args);
                           return create_timer(strong, args, kind == 1);
                         },
                         name, kind == 2 ? 1 : 2));
  };
  auto clearer = [&](const char* name) {
    module.set(name, c.newFunction(
                         [weak](qjs::Context& cx, qjs::rest<qjs::Value> args) {
                           if (auto strong = weak.lock(); strong && !args.empty()) clear_timer(strong, args[0]);
                           return null_value(cx.ctx);
                         },
                         name, 1));
  };
  setter("setTimeout", 0);
  clearer("clearTimeout");
  setter("setInterval", 1);
  clearer("clearInterval");
  setter("setImmediate", 2);
  clearer("clearImmediate");
  return module;
}

void install_timer_globals(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  qjs::Value module = build_timers_module(context);
  qjs::Value global = context->global();
  for (const char* name :
       {"setTimeout", "clearTimeout", "setInterval", "clearInterval", "setImmediate", "clearImmediate"}) {
    global.set(name, module[name]);
  }
}

int run_expired_timers(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  // The host's due-timer pump calls this outside a turn; inside one the turn's budget holds.
  const CallbackDelivery delivery(context->ctx, MicrotaskBudget{});
  return run_records(context->ctx, false);
}

int run_immediates(const std::shared_ptr<qjs::Context>& context) {
  return context ? run_records(context->ctx, true) : 0;
}

bool has_due_timers(JSContext* ctx) { return any_due(ctx, false); }

bool has_due_immediates(JSContext* ctx) { return any_due(ctx, true); }

int64_t next_timer_delay_ms(JSContext* ctx) {
  TimerState* s = ctx ? find_state(ctx) : nullptr;
  if (!s || s->timers.empty()) return kNever;
  const int64_t now = now_ns();
  int64_t best = kNever;
  for (const auto& [id, r] : s->timers) {
    if (r.due <= now) return 0;
    best = std::min(best, (r.due - now) / 1'000'000);
  }
  return best;
}

void cleanup_timers(const std::shared_ptr<qjs::Context>& context) {
  if (!context) {
    // The engine is going away: the values and the key atoms are given up without being
    // released.
    for (auto& [ctx, state] : timer_states) {
      for (auto& [id, r] : state->timers) {
        r.callback.release();
        for (auto& a : r.arguments) a.release();
      }
    }
    timer_states.clear();
    return;
  }
  JSContext* ctx = context->ctx;
  auto it = timer_states.find(ctx);
  if (it == timer_states.end()) return;
  std::unique_ptr<TimerState> state = std::move(it->second);
  timer_states.erase(it);
  for (auto& [id, r] : state->timers) release_handle(ctx, r.kind, id);
  free_keys(ctx, *state);
}

}  // namespace NodeCompat::Qjs
