#include "nodecompat/core/timers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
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

// A handle's own properties: the id, set on every handle, then its functions, which a
// handle takes from the shared prototype the first time each is read.
constexpr const char* kHandleKeys[] = {"id", "ref", "unref", "hasRef", "refresh", "valueOf", "toString"};
constexpr int kHandleKeyCount = static_cast<int>(std::size(kHandleKeys));

// One timer or immediate. The values are owned by the record.
struct TimerRecord {
  JSValue callback = JS_UNDEFINED;
  // The script's handle: the callback's `this`, so that clearInterval(this) stops it.
  JSValue handle = JS_UNDEFINED;
  std::unique_ptr<JSValue[]> arguments;
  uint32_t argument_count = 0;
  bool repeat = false;
  bool immediate = false;
  bool ref = true;
  bool filed = false;  // an entry of its current schedule waits in the due heap or queue
  int64_t delay = 0;   // milliseconds
  int64_t due = 0;     // steady clock, nanoseconds; INT64_MAX is never
  uint64_t schedule = 0;
};

// A place in the due order. An entry whose record is gone or was scheduled again since is
// stale and skipped where it is met; the heap is rebuilt once most of it is stale.
struct DueEntry {
  int64_t due;
  uint64_t schedule;
  int32_t id;
};

// Earliest due first, and in the order they were scheduled among equal times.
struct LaterDue {
  bool operator()(const DueEntry& a, const DueEntry& b) const {
    return a.due != b.due ? a.due > b.due : a.schedule > b.schedule;
  }
};

struct TimerState {
  int32_t next_id = 1;
  uint64_t next_schedule = 1;
  std::unordered_map<int32_t, TimerRecord> timers;
  std::vector<DueEntry> due_heap;        // timeouts and intervals, a min-heap by LaterDue
  std::deque<DueEntry> immediate_queue;  // immediates in the order they were made
  size_t stale_in_heap = 0;
  // Referenced records of each kind (timeouts, immediates); the loop holds one keep-alive
  // handle per kind while its count is above 0.
  size_t referenced[2] = {0, 0};
  // The atoms of kHandleKeys, made with the first handle (JS_ATOM_NULL until then) and
  // freed with the state, so that making a handle hashes no property name.
  JSAtom keys[kHandleKeyCount] = {};
  JSValue handle_prototype = JS_UNDEFINED;
  // Below it, one prototype per kind whose `constructor` names the kind (Timeout,
  // Immediate), for scripts that tell handles apart by their constructor's name.
  JSValue kind_prototypes[2] = {JS_UNDEFINED, JS_UNDEFINED};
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

HandleKind kind_of(const TimerRecord& r) { return r.immediate ? HandleKind::Immediate : HandleKind::Timeout; }

// Counts a record in or out of its kind's referenced records; the kind's one keep-alive
// handle comes with the first and goes with the last.
void count_reference(JSContext* ctx, TimerState& s, const TimerRecord& r, bool in) {
  size_t& n = s.referenced[r.immediate ? 1 : 0];
  if (in && n++ == 0) register_handle(ctx, kind_of(r), 1, true, true);
  if (!in && --n == 0) release_handle(ctx, kind_of(r), 1);
}

bool is_current(const TimerState& s, const DueEntry& e) {
  auto it = s.timers.find(e.id);
  return it != s.timers.end() && it->second.schedule == e.schedule;
}

void rebuild_heap_if_mostly_stale(TimerState& s) {
  if (s.stale_in_heap < 1024 || s.stale_in_heap * 2 < s.due_heap.size()) return;
  std::erase_if(s.due_heap, [&](const DueEntry& e) { return !is_current(s, e); });
  std::make_heap(s.due_heap.begin(), s.due_heap.end(), LaterDue{});
  s.stale_in_heap = 0;
}

// Files the record under a new schedule at its due time; an entry it had goes stale.
void file_record(TimerState& s, int32_t id, TimerRecord& r) {
  if (r.filed && !r.immediate) ++s.stale_in_heap;
  r.schedule = s.next_schedule++;
  r.filed = true;
  const DueEntry entry{r.due, r.schedule, id};
  if (r.immediate) {
    s.immediate_queue.push_back(entry);
  } else {
    s.due_heap.push_back(entry);
    std::push_heap(s.due_heap.begin(), s.due_heap.end(), LaterDue{});
    rebuild_heap_if_mostly_stale(s);
  }
}

void free_record_values(JSContext* ctx, TimerRecord& r) {
  JS_FreeValue(ctx, r.callback);
  JS_FreeValue(ctx, r.handle);
  r.handle = JS_UNDEFINED;
  for (uint32_t i = 0; i < r.argument_count; ++i) JS_FreeValue(ctx, r.arguments[i]);
  r.callback = JS_UNDEFINED;
  r.argument_count = 0;
}

int32_t add_record(JSContext* ctx, const std::vector<qjs::Value>& args, size_t first_arg, TimerRecord record) {
  if (args.empty() || !args[0].isFunction()) throw std::runtime_error("Timer callback must be a function");
  TimerState& s = state_of(ctx);
  const int32_t id = take_id(s);
  record.callback = JS_DupValue(ctx, args[0].get());
  if (args.size() > first_arg) {
    record.argument_count = static_cast<uint32_t>(args.size() - first_arg);
    record.arguments = std::make_unique<JSValue[]>(record.argument_count);
    for (uint32_t i = 0; i < record.argument_count; ++i) record.arguments[i] = JS_DupValue(ctx, args[first_arg + i].get());
  }
  TimerRecord& r = s.timers.emplace(id, std::move(record)).first->second;
  file_record(s, id, r);
  count_reference(ctx, s, r, true);
  return id;
}

void remove_record(JSContext* ctx, TimerState& s, int32_t id) {
  auto it = s.timers.find(id);
  if (it == s.timers.end()) return;
  TimerRecord& r = it->second;
  if (r.filed && !r.immediate) ++s.stale_in_heap;
  if (r.ref) count_reference(ctx, s, r, false);
  free_record_values(ctx, r);
  s.timers.erase(it);
  rebuild_heap_if_mostly_stale(s);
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

// Takes the current entries due by `now`: the earliest of the heap, or the whole queue of
// immediates made before this drain.
std::vector<DueEntry> take_due(TimerState& s, bool immediates, int64_t now) {
  std::vector<DueEntry> due;
  if (immediates) {
    due.assign(s.immediate_queue.begin(), s.immediate_queue.end());
    s.immediate_queue.clear();
  } else {
    while (!s.due_heap.empty() && s.due_heap.front().due <= now) {
      std::pop_heap(s.due_heap.begin(), s.due_heap.end(), LaterDue{});
      due.push_back(s.due_heap.back());
      s.due_heap.pop_back();
    }
  }
  std::erase_if(due, [&](const DueEntry& e) {
    if (is_current(s, e)) return false;
    if (!immediates) --s.stale_in_heap;
    return true;
  });
  for (const DueEntry& e : due) s.timers.find(e.id)->second.filed = false;
  return due;
}

int run_records(JSContext* ctx, bool immediates) {
  TimerState* s = ctx ? find_state(ctx) : nullptr;
  if (!s || s->timers.empty()) return 0;
  const std::vector<DueEntry> due = take_due(*s, immediates, now_ns());
  int count = 0;
  for (const DueEntry& entry : due) {
    s = find_state(ctx);  // a callback may have torn the state down
    if (!s) break;
    auto it = s->timers.find(entry.id);
    if (it == s->timers.end() || it->second.schedule != entry.schedule) continue;
    // The call holds references of its own: the callback may clear its record.
    const TimerRecord& r = it->second;
    qjs::Value callback(ctx, JS_DupValue(ctx, r.callback));
    qjs::Value handle(ctx, JS_DupValue(ctx, r.handle));
    std::vector<qjs::Value> arguments;
    std::vector<JSValueConst> argv;
    arguments.reserve(r.argument_count);
    for (uint32_t i = 0; i < r.argument_count; ++i) {
      arguments.emplace_back(ctx, JS_DupValue(ctx, r.arguments[i]));
      argv.push_back(arguments.back().get());
    }
    JSValue result = call_script(ctx, callback.get(), handle.get(), static_cast<int>(argv.size()), argv.data());
    if (JS_IsException(result)) {
      report_uncaught_exception(ctx);
    } else {
      JS_FreeValue(ctx, result);
    }
    ++count;
    s = find_state(ctx);
    if (!s) break;
    it = s->timers.find(entry.id);
    // Gone, or scheduled again by its callback.
    if (it == s->timers.end() || it->second.schedule != entry.schedule) continue;
    if (it->second.repeat) {
      it->second.due = due_after(now_ns(), it->second.delay);
      file_record(*s, entry.id, it->second);
    } else {
      remove_record(ctx, *s, entry.id);
    }
  }
  return count;
}

// The earliest current entry of the heap, dropping stale ones on the way; null when none.
const DueEntry* earliest_timer(TimerState& s) {
  while (!s.due_heap.empty() && !is_current(s, s.due_heap.front())) {
    std::pop_heap(s.due_heap.begin(), s.due_heap.end(), LaterDue{});
    s.due_heap.pop_back();
    --s.stale_in_heap;
  }
  return s.due_heap.empty() ? nullptr : &s.due_heap.front();
}

bool has_current_immediate(const TimerState& s) {
  return std::any_of(s.immediate_queue.begin(), s.immediate_queue.end(),
                     [&](const DueEntry& e) { return is_current(s, e); });
}

bool any_due(JSContext* ctx, bool immediates) {
  TimerState* s = ctx ? find_state(ctx) : nullptr;
  if (!s) return false;
  if (immediates) return has_current_immediate(*s);
  const DueEntry* first = earliest_timer(*s);
  return first && first->due <= now_ns();
}

TimerRecord* find_record(JSContext* ctx, int32_t id) {
  TimerState* s = find_state(ctx);
  if (!s) return nullptr;
  auto it = s->timers.find(id);
  return it == s->timers.end() ? nullptr : &it->second;
}

void set_ref(JSContext* ctx, TimerRecord& r, bool ref) {
  if (r.ref == ref) return;
  r.ref = ref;
  count_reference(ctx, *find_state(ctx), r, ref);
}

// The handle's functions. Each is the engine's own function with the timer id as its
// data: it acts on that id whatever `this` it is called with, and making one allocates
// nothing beside the function object. A handle makes each the first time it is read (see
// handle_key_getter). After the context's timer state is gone they find no record and do
// nothing.
JSValue handle_ref(JSContext* ctx, int32_t id) {
  if (TimerRecord* r = find_record(ctx, id)) set_ref(ctx, *r, true);
  return JS_UNDEFINED;
}

JSValue handle_unref(JSContext* ctx, int32_t id) {
  if (TimerRecord* r = find_record(ctx, id)) set_ref(ctx, *r, false);
  return JS_UNDEFINED;
}

JSValue handle_has_ref(JSContext* ctx, int32_t id) {
  const TimerRecord* r = find_record(ctx, id);
  return JS_NewBool(ctx, r && r->ref);
}

JSValue handle_refresh(JSContext* ctx, int32_t id) {
  if (TimerRecord* r = find_record(ctx, id); r && !r->immediate) {
    r->due = due_after(now_ns(), r->delay);
    file_record(*find_state(ctx), id, *r);
  }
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

// A handle's function of kHandleKeys[magic], read through the shared prototype: made for
// the handle's id and kept on the handle as its own property, as it would have been had it
// been set there from the start; undefined on an object without an id.
JSValue handle_key_getter(JSContext* ctx, JSValueConst this_val, int magic) {
  JSValue id_value = JS_GetPropertyStr(ctx, this_val, "id");
  if (JS_IsException(id_value)) return id_value;
  if (JS_VALUE_GET_TAG(id_value) != JS_TAG_INT) {
    JS_FreeValue(ctx, id_value);
    return JS_UNDEFINED;
  }
  try {
    qjs::Value fn = new_id_function(ctx, kHandleFunctions[magic - 1], kHandleKeys[magic], JS_VALUE_GET_INT(id_value));
    if (JS_DefinePropertyValueStr(ctx, this_val, kHandleKeys[magic], JS_DupValue(ctx, fn.get()), JS_PROP_C_W_E) < 0)
      return JS_EXCEPTION;
    return fn.release();
  } catch (...) {
    return qjs::detail::js_exception_from_current(ctx);
  }
}

// An assignment to one of them makes the value the handle's own property.
JSValue handle_key_setter(JSContext* ctx, JSValueConst this_val, JSValueConst value, int magic) {
  if (!JS_IsObject(this_val)) return JS_UNDEFINED;
  if (JS_DefinePropertyValueStr(ctx, this_val, kHandleKeys[magic], JS_DupValue(ctx, value), JS_PROP_C_W_E) < 0)
    return JS_EXCEPTION;
  return JS_UNDEFINED;
}

// The prototype of the context's handles: an accessor for each function of kHandleKeys,
// so that a handle costs one object with its id until a function is read.
JSValue handle_prototype(JSContext* ctx, TimerState& s) {
  if (JS_IsUndefined(s.handle_prototype)) {
    static const JSCFunctionListEntry entries[] = {
        JS_CGETSET_MAGIC_DEF("ref", handle_key_getter, handle_key_setter, 1),
        JS_CGETSET_MAGIC_DEF("unref", handle_key_getter, handle_key_setter, 2),
        JS_CGETSET_MAGIC_DEF("hasRef", handle_key_getter, handle_key_setter, 3),
        JS_CGETSET_MAGIC_DEF("refresh", handle_key_getter, handle_key_setter, 4),
        JS_CGETSET_MAGIC_DEF("valueOf", handle_key_getter, handle_key_setter, 5),
        JS_CGETSET_MAGIC_DEF("toString", handle_key_getter, handle_key_setter, 6),
    };
    qjs::Value prototype = qjs::Value::checked(ctx, JS_NewObject(ctx));
    if (JS_SetPropertyFunctionList(ctx, prototype.get(), entries, static_cast<int>(std::size(entries))) < 0)
      throw qjs::exception(ctx);
    s.handle_prototype = prototype.release();
  }
  return s.handle_prototype;
}

JSValue illegal_constructor(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  return JS_ThrowTypeError(ctx, "Illegal constructor");
}

// The prototype of the handles of `kind`, below the shared one.
JSValue kind_prototype(JSContext* ctx, TimerState& s, HandleKind kind) {
  const bool immediate = kind == HandleKind::Immediate;
  JSValue& slot = s.kind_prototypes[immediate ? 1 : 0];
  if (JS_IsUndefined(slot)) {
    const char* name = immediate ? "Immediate" : "Timeout";
    qjs::Value prototype = qjs::Value::checked(ctx, JS_NewObjectProto(ctx, handle_prototype(ctx, s)));
    qjs::Value ctor = qjs::Value::checked(ctx, JS_NewCFunction2(ctx, &illegal_constructor, name, 0,
                                                                 JS_CFUNC_constructor, 0));
    if (JS_SetConstructor(ctx, ctor.get(), prototype.get()) < 0) throw qjs::exception(ctx);
    slot = prototype.release();
  }
  return slot;
}

// Records the handle given to the script as its timer's `this`.
qjs::Value keep_handle(JSContext* ctx, int32_t id, qjs::Value handle) {
  if (TimerRecord* r = find_record(ctx, id)) r->handle = JS_DupValue(ctx, handle.get());
  return handle;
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
  return keep_handle(ctx, id, new_timer_handle(context, id, HandleKind::Timeout));
}

qjs::Value create_immediate(const std::shared_ptr<qjs::Context>& context, const std::vector<qjs::Value>& args) {
  TimerRecord r;
  r.immediate = true;
  r.due = now_ns();
  const int32_t id = add_record(context->ctx, args, 1, std::move(r));
  return keep_handle(context->ctx, id, new_timer_handle(context, id, HandleKind::Immediate));
}

qjs::Value new_timer_handle(const std::shared_ptr<qjs::Context>& context, int32_t id, HandleKind kind) {
  JSContext* ctx = context->ctx;
  TimerState& s = state_of(ctx);
  if (s.keys[0] == JS_ATOM_NULL) {
    for (int i = 0; i < kHandleKeyCount; ++i) s.keys[i] = JS_NewAtom(ctx, kHandleKeys[i]);
  }
  qjs::Value handle = qjs::Value::checked(ctx, JS_NewObjectProto(ctx, kind_prototype(ctx, s, kind)));
  if (JS_DefinePropertyValue(ctx, handle.get(), s.keys[0], JS_NewInt32(ctx, id), JS_PROP_C_W_E) < 0)
    throw qjs::exception(ctx);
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
  // The host's due-timer pump calls this outside a turn: its callbacks get their
  // checkpoints too.
  const CallbackDelivery delivery(context->ctx);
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
  if (has_current_immediate(*s)) return 0;
  const DueEntry* first = earliest_timer(*s);
  if (!first) return kNever;
  const int64_t now = now_ns();
  return first->due <= now ? 0 : (first->due - now) / 1'000'000;
}

void cleanup_timers(const std::shared_ptr<qjs::Context>& context) {
  if (!context) {
    // The engine is going away: the values and the key atoms are given up without being
    // released.
    timer_states.clear();
    return;
  }
  JSContext* ctx = context->ctx;
  auto it = timer_states.find(ctx);
  if (it == timer_states.end()) return;
  std::unique_ptr<TimerState> state = std::move(it->second);
  timer_states.erase(it);
  for (auto& [id, r] : state->timers) free_record_values(ctx, r);
  if (state->referenced[0] > 0) release_handle(ctx, HandleKind::Timeout, 1);
  if (state->referenced[1] > 0) release_handle(ctx, HandleKind::Immediate, 1);
  for (JSValue prototype : state->kind_prototypes) JS_FreeValue(ctx, prototype);
  JS_FreeValue(ctx, state->handle_prototype);
  free_keys(ctx, *state);
}

}  // namespace NodeCompat::Qjs
