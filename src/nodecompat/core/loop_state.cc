/*
 * Keeps the loop state and the tick queue of each engine context on the current thread, and counts
 * the handles that keep its loop alive. Handle calls find an entry by kind and id, check its token
 * and adjust live_count whenever "ref and active" changes, so has_ref_handles answers without
 * walking the table. A count that rises from zero clears before_exit_fired. loop_state and
 * tick_state create a state on first use, while the find_ variants never do; the destroy calls
 * drop the states and the cached pointers to them.
 */
#include "nodecompat/core/loop_state.h"

#include <utility>

#include "nodecompat/core/exit_control.h"
#include "engine/context.h"

namespace NodeCompat::Qjs {

namespace {

// The maps own the states through unique_ptr, so a rehash moves only the pointers and the raw
// pointers cached below stay valid.
thread_local std::unordered_map<JSContext*, std::unique_ptr<LoopState>> loop_states;
thread_local std::unordered_map<JSContext*, std::unique_ptr<TickState>> tick_states;

// The state found last: a turn asks for its context's state some hundred times, nearly
// always the same one. Cleared whenever a state goes, so a new context at the same address
// never meets the old state.
struct LastLoopState {
  JSContext* ctx = nullptr;
  LoopState* state = nullptr;
};
thread_local LastLoopState last_loop_state;
// The same for the tick state, which every queued and every run tick asks for.
struct LastTickState {
  JSContext* ctx = nullptr;
  TickState* state = nullptr;
};
thread_local LastTickState last_tick_state;

LoopState* remember_loop_state(JSContext* ctx, LoopState* state) {
  last_loop_state = LastLoopState{ctx, state};
  return state;
}

// Kind in the high half, id in the low half: Timeout (1) with id 5 gives 0x100000005, so equal ids
// of different kinds never collide. The cast to uint32_t stops sign extension from spilling into
// the kind.
uint64_t handle_key(HandleKind kind, int32_t id) {
  return (static_cast<uint64_t>(kind) << 32) | static_cast<uint32_t>(id);
}

bool live(const HandleEntry& e) { return e.ref && e.active; }

// Every register, ref and activate ends here. Returns the entry's token, 0 when refused.
uint64_t insert_or_update(LoopState& s, HandleKind kind, int32_t id, bool ref, bool active, uint64_t token) {
  if (id <= 0) return 0;
  const int32_t live_before = s.live_count;
  auto it = s.handles.find(handle_key(kind, id));
  if (it != s.handles.end()) {
    HandleEntry& e = it->second;
    const bool was_live = live(e);
    // Token 0 means "whichever is there": the entry keeps its token.
    if (token == 0) token = e.token;
    // An older token is refused: against an entry with token 7, a call with 5 changes nothing,
    // while 7 or 9 overwrites both flags and the token.
    if (token < e.token) return 0;
    e = HandleEntry{kind, id, token, ref, active};
    if (live(e) != was_live) s.live_count += live(e) ? 1 : -1;
  } else {
    if (token == 0) {
      token = s.next_token == 0 ? 1 : s.next_token;
      s.next_token = token + 1;
    }
    s.handles.emplace(handle_key(kind, id), HandleEntry{kind, id, token, ref, active});
    if (ref && active) ++s.live_count;
  }
  // Keeps generated tokens ahead of those callers pass in: with next_token 4, an accepted token 9
  // moves it to 10.
  if (s.next_token <= token) s.next_token = token + 1;
  // On wraparound 0 is skipped, because it means "no token" to callers and "refused" as a result.
  if (s.next_token == 0) s.next_token = 1;
  // Only a rise from zero counts; adding a second live handle leaves the flag alone.
  if (live_before == 0 && s.live_count > 0) s.before_exit_fired = false;
  return token;
}

// Finds the entry a call may change: token 0 matches any entry of that kind and id, another token
// only an equal one. The pointer is good until the entry is erased.
HandleEntry* matching_entry(LoopState* s, HandleKind kind, int32_t id, uint64_t token) {
  if (!s || id <= 0) return nullptr;
  auto it = s->handles.find(handle_key(kind, id));
  if (it == s->handles.end()) return nullptr;
  if (token != 0 && it->second.token != token) return nullptr;
  return &it->second;
}

// Sets or clears one flag of an entry, keeping the live count and the before-exit rule.
void change_flag(LoopState& s, HandleEntry& e, bool HandleEntry::*flag, bool value) {
  if (e.*flag == value) return;
  const bool was_live = live(e);
  const int32_t live_before = s.live_count;
  e.*flag = value;
  // Setting `active` on an unreferenced entry leaves the count as it is; on a referenced one it
  // adds 1.
  if (live(e) != was_live) s.live_count += live(e) ? 1 : -1;
  if (live_before == 0 && s.live_count > 0) s.before_exit_fired = false;
}

// ref_handle_token and activate_handle share this: set the flag on the matching entry, or
// create a live entry when (kind, id) has none at all.
bool set_flag_or_create(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token, bool HandleEntry::*flag) {
  if (!ctx || id <= 0) return false;
  LoopState& s = *loop_state(ctx);
  if (HandleEntry* e = matching_entry(&s, kind, id, token)) {
    change_flag(s, *e, flag, true);
    return true;
  }
  // The entry exists under another token, so it belongs to a different registration and is not
  // overwritten.
  if (token != 0 && s.handles.count(handle_key(kind, id))) return false;
  // With no entry at all, both flags start true whichever one was asked for, and a non-zero token
  // becomes the entry's own.
  return insert_or_update(s, kind, id, true, true, token) != 0;
}

void release_rejections(LoopState& s) {
  for (auto& [identity, entry] : s.rejections) {
    entry.promise.reset();
    entry.reason.reset();
  }
}

void destroy_one(JSContext* ctx, std::unique_ptr<LoopState>& state) {
  release_rejections(*state);
  // Does nothing unless ctx holds the console registration. Map keys are never null, which matters
  // here because null would remove any context's registration.
  NodeCompat::remove_console_ctrl_handler(ctx);
  state.reset();
}

}  // namespace

LoopState* find_loop_state(JSContext* ctx) {
  if (!ctx) return nullptr;
  // Null was turned away above, so an empty cache never matches. A miss is not cached, so a state
  // created later is still found.
  if (ctx == last_loop_state.ctx) return last_loop_state.state;
  auto it = loop_states.find(ctx);
  return it == loop_states.end() ? nullptr : remember_loop_state(ctx, it->second.get());
}

LoopState* loop_state(JSContext* ctx) {
  if (!ctx) return nullptr;
  if (ctx == last_loop_state.ctx) return last_loop_state.state;
  auto& slot = loop_states[ctx];
  if (!slot) slot = std::make_unique<LoopState>();
  return remember_loop_state(ctx, slot.get());
}

TickState* find_tick_state(JSContext* ctx) {
  if (!ctx) return nullptr;
  if (ctx == last_tick_state.ctx) return last_tick_state.state;
  auto it = tick_states.find(ctx);
  if (it == tick_states.end()) return nullptr;
  last_tick_state = LastTickState{ctx, it->second.get()};
  return last_tick_state.state;
}

TickState* tick_state(JSContext* ctx) {
  if (!ctx) return nullptr;
  if (ctx == last_tick_state.ctx) return last_tick_state.state;
  auto& slot = tick_states[ctx];
  if (!slot) slot = std::make_unique<TickState>();
  last_tick_state = LastTickState{ctx, slot.get()};
  return last_tick_state.state;
}

void bind_loop_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  // Held weakly: the state does not keep its context alive, and a turn has to lock it first.
  loop_state(context->ctx)->owner = context;
}

void set_process_object(const std::shared_ptr<qjs::Context>& context, JSValueConst value) {
  if (!context) return;
  // Thrown before anything is stored, so an earlier process object survives a failed one.
  if (JS_IsException(value)) throw qjs::exception(context->ctx);
  bind_loop_context(context);
  loop_state(context->ctx)->process_object = qjs::Value::dup(context->ctx, value);
}

qjs::Value get_process_object(const std::shared_ptr<qjs::Context>& context) {
  return context ? process_object_of(context->ctx) : qjs::Value();
}

qjs::Value process_object_of(JSContext* ctx) {
  LoopState* s = find_loop_state(ctx);
  if (!s || !s->process_object.context()) return {};
  return s->process_object;
}

void destroy_loop_state(const std::shared_ptr<qjs::Context>& context) {
  if (context) {
    auto it = loop_states.find(context->ctx);
    if (it == loop_states.end()) return;
    // The state leaves the map and the cache before its values are released, so a lookup made
    // during the release cannot reach a half-destroyed state.
    std::unique_ptr<LoopState> state = std::move(it->second);
    loop_states.erase(it);
    last_loop_state = {};
    destroy_one(context->ctx, state);
    return;
  }
  // Moved out whole, so the loop below walks a map that no lookup can change.
  auto all = std::move(loop_states);
  loop_states.clear();
  last_loop_state = {};
  for (auto& [ctx, state] : all) destroy_one(ctx, state);
}

void destroy_tick_state(const std::shared_ptr<qjs::Context>& context) {
  // Cleared even when the context has no tick state; the cost is one map lookup later.
  last_tick_state = {};
  if (context) {
    tick_states.erase(context->ctx);
    return;
  }
  auto all = std::move(tick_states);
  tick_states.clear();
}

void register_handle(JSContext* ctx, HandleKind kind, int32_t id, bool ref, bool active) {
  register_handle_token(ctx, kind, id, ref, active, 0);
}

uint64_t register_handle_token(JSContext* ctx, HandleKind kind, int32_t id, bool ref, bool active, uint64_t token) {
  if (!ctx || id <= 0) return 0;
  // Returns the token to pass to later calls: with token 0 a new entry gets a fresh one, an
  // existing entry keeps its own.
  return insert_or_update(*loop_state(ctx), kind, id, ref, active, token);
}

void ref_handle(JSContext* ctx, HandleKind kind, int32_t id) { ref_handle_token(ctx, kind, id, 0); }

bool ref_handle_token(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token) {
  return set_flag_or_create(ctx, kind, id, token, &HandleEntry::ref);
}

void unref_handle(JSContext* ctx, HandleKind kind, int32_t id) { unref_handle_token(ctx, kind, id, 0); }

bool unref_handle_token(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token) {
  // Looked up without creating, so dropping a reference on an unknown context returns false and
  // leaves no state behind.
  LoopState* s = find_loop_state(ctx);
  HandleEntry* e = matching_entry(s, kind, id, token);
  if (!e) return false;
  change_flag(*s, *e, &HandleEntry::ref, false);
  return true;
}

bool activate_handle(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token) {
  return set_flag_or_create(ctx, kind, id, token, &HandleEntry::active);
}

bool deactivate_handle(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token) {
  LoopState* s = find_loop_state(ctx);
  HandleEntry* e = matching_entry(s, kind, id, token);
  if (!e) return false;
  change_flag(*s, *e, &HandleEntry::active, false);
  return true;
}

void release_handle(JSContext* ctx, HandleKind kind, int32_t id) { release_handle_token(ctx, kind, id, 0); }

bool release_handle_token(JSContext* ctx, HandleKind kind, int32_t id, uint64_t token) {
  LoopState* s = find_loop_state(ctx);
  HandleEntry* e = matching_entry(s, kind, id, token);
  if (!e) return false;
  // Counted down before the erase, which ends the life of the entry `e` points to.
  if (live(*e)) --s->live_count;
  s->handles.erase(handle_key(kind, id));
  return true;
}

int release_handles_of_kind(JSContext* ctx, HandleKind kind) {
  LoopState* s = find_loop_state(ctx);
  if (!s) return 0;
  int removed = 0;
  for (auto it = s->handles.begin(); it != s->handles.end();) {
    if (it->second.kind != kind) {
      ++it;
      continue;
    }
    if (live(it->second)) --s->live_count;
    // erase returns the next iterator; the erased one must not be advanced.
    it = s->handles.erase(it);
    ++removed;
  }
  return removed;
}

bool has_ref_handles(JSContext* ctx) {
  LoopState* s = find_loop_state(ctx);
  if (!s || s->live_count <= 0) return false;
  s->before_exit_fired = false;
  return true;
}

// The payload is stored as a plain integer, so this suits only tags with no heap object behind
// them, such as int, bool or undefined.
JSValue make_value(int32_t tag, int32_t payload) { return JS_MKVAL(tag, payload); }

// The caller owns the result, which is the exception marker when the allocation fails.
JSValue new_string(JSContext* ctx, const char* text) { return JS_NewString(ctx, text); }

bool is_function(const qjs::Value& value) { return value.isFunction(); }

}  // namespace NodeCompat::Qjs
