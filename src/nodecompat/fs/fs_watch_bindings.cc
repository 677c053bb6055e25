/*
 * Gives scripts directory watching and file polling, and carries the resulting events from
 * background threads to script listeners. Starting a watch stores an entry in the context's state
 * and registers a handle, while the watcher pushes events into a registry under the context's
 * address. A drain on the context's thread takes them, finds the entry by watcher id and calls its
 * listeners; events whose entry is gone are dropped. A directory entry lives until its close event
 * has been delivered, a poll entry until its last listener is removed. Teardown stops whatever is
 * left and then discards the queued events.
 */
#include "nodecompat/fs/fs_watch_bindings.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "engine/qjs.h"
#include "engine/value_to_string.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/microtasks.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/fs/event_registry.h"
#include "nodecompat/fs/fs_arguments.h"
#include "nodecompat/fs/fs_errors.h"
#include "nodecompat/fs/fs_sync_functions.h"

namespace NodeCompat::Qjs {

namespace {

using fs_internal::Args;
using fs_internal::null_value;

// One map per thread, so a context's state is found only on the thread that created it. Pointers
// to a state or its entries survive insertions, since unordered_map keeps its elements in place,
// but not the erasure of that element.
thread_local std::unordered_map<JSContext*, FsWatchState> watch_states;

// The registries know a context only by this number. The value given when a watcher starts must be
// the one used to take, query or remove its events.
uint64_t owner_of(JSContext* ctx) { return reinterpret_cast<uint64_t>(ctx); }

// The argument's string form; a throwing conversion propagates.
std::string script_string(qjs::Context& c, const qjs::Value& value) {
  std::string text = value_to_string(value);
  if (JS_HasException(c.ctx)) throw qjs::exception(c.ctx);
  return text;
}

// Calls `fn` with `this` undefined; a throw goes to the uncaught-exception path so the
// other listeners still run.
void call_listener(JSContext* ctx, const qjs::Value& fn, std::vector<qjs::Value>& arguments) {
  // The argv entries are borrowed: `arguments` holds the references and must outlive the call.
  // Only the result is owned here and has to be freed.
  std::vector<JSValueConst> argv;
  for (const qjs::Value& argument : arguments) argv.push_back(argument.get());
  JSValue result = call_script(ctx, fn.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
  if (JS_IsException(result)) {
    report_uncaught_exception(ctx);
  } else {
    JS_FreeValue(ctx, result);
  }
}

FsWatchEntry* find_watcher(JSContext* ctx, int32_t id) {
  FsWatchState* state = find_fs_watch_state(ctx);
  if (!state) return nullptr;
  auto found = state->watchers.find(id);
  return found == state->watchers.end() ? nullptr : &found->second;
}

// The id comes from the closure, but the list is looked up on `this`, under the event's name. A
// non-function listener, or a watcher whose entry is already gone, is ignored and null is
// returned.
qjs::Value watcher_on(qjs::Context& c, int32_t id, const qjs::Value& self, const qjs::Value& event,
                      const qjs::Value& listener) {
  if (!listener.isFunction() || !find_watcher(c.ctx, id)) return null_value(c);
  const std::string name = script_string(c, event);
  qjs::Value listeners = self["_listeners"];
  qjs::Value list = listeners[name.c_str()];
  if (!JS_IsArray(list.get())) {
    list = qjs::Value::checked(c.ctx, JS_NewArray(c.ctx));
    listeners.set(name.c_str(), list);
  }
  int32_t length = 0;
  if (JS_ToInt32(c.ctx, &length, list["length"].get()) < 0) throw qjs::exception(c.ctx);
  // Appends at the current length, so with two listeners the new one lands at index 2. The call
  // takes over one reference even when it fails, hence the duplicate and no free on the error
  // path.
  if (JS_SetPropertyUint32(c.ctx, list.get(), static_cast<uint32_t>(length), JS_DupValue(c.ctx, listener.get())) < 0) {
    throw qjs::exception(c.ctx);
  }
  return null_value(c);
}

// `stop` waits for the watcher's thread to end and then queues the close event, so the close
// listeners run in a later drain and not inside this call. Closing twice is harmless because
// `stop` is idempotent.
qjs::Value watcher_close(qjs::Context& c, int32_t id) {
  // The entry stays until its close event is delivered, which also ends the keep-alive.
  if (FsWatchEntry* entry = find_watcher(c.ctx, id); entry && entry->watcher) entry->watcher->stop();
  return null_value(c);
}

qjs::Value watch(qjs::Context& c, Args args) {
  JSContext* ctx = c.ctx;
  if (args.empty()) throw std::runtime_error("watch requires a path");
  const std::string path = fs_internal::path_string(c, args[0]);
  bool recursive = false;
  qjs::Value listener;
  // Options and listener are told apart by type and not by position; if several of a kind are
  // given, the last one wins.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].isFunction()) {
      listener = args[i];
    } else if (args[i].isObject()) {
      qjs::Value flag = args[i]["recursive"];
      // Only a real boolean counts: `recursive: 1` leaves the watch non-recursive.
      if (JS_IsBool(flag.get())) recursive = JS_ToBool(ctx, flag.get());
    }
  }
  // Called on the watcher's thread for changes, and on the thread calling `stop` for the close
  // event. It must therefore touch no script values and only wake the context.
  FileWatch::WatchOptions options{recursive, [ctx] { NodeCompat::wake_context(ctx); }};
  // The watcher is already running when this returns and may queue events before its entry exists.
  // They are not lost, because the drain runs on this same thread and so cannot look for the entry
  // until this function has stored it.
  std::unique_ptr<FileWatch::FsWatcher> watcher = FileWatch::create_watcher(owner_of(ctx), path, options, nullptr);
  if (!watcher) {
    // One text whatever the cause (a missing or denied folder, a file, a full watch
    // table): callers match on it.
    throw std::runtime_error(fs_internal::fs_error_line("ENOENT", "watch", path, std::nullopt));
  }
  const auto id = static_cast<int32_t>(watcher->id);
  qjs::Value object = c.newObject();
  object.set("_id", id);
  object.set("_listeners", c.newObject());
  // The entry holds the object, so the watcher goes on delivering even if the script drops its own
  // reference.
  get_fs_watch_state(ctx).watchers[id] = FsWatchEntry{std::move(watcher), object, listener};
  register_handle(ctx, HandleKind::FsWatcher, id, true, true);
  // The functions capture the id and not the watcher, so a call made after the entry is erased
  // finds nothing instead of a dangling pointer.
  object.set("on", c.newFunction(
                       [id](qjs::Context& cx, qjs::This self, qjs::Value event, qjs::Value fn) {
                         return watcher_on(cx, id, self.value, event, fn);
                       },
                       "on"));
  object.set("close", c.newFunction([id](qjs::Context& cx) { return watcher_close(cx, id); }, "close"));
  // The listener is added through the object's own `on`, so it shares the list with listeners
  // added later. The entry must be stored before this, as `watcher_on` ignores ids it cannot find.
  if (listener.isFunction()) {
    qjs::Value on = object["on"];
    const qjs::Value event = qjs::Value::checked(ctx, JS_NewString(ctx, "change"));
    JSValueConst argv[] = {event.get(), listener.get()};
    qjs::Value::checked(ctx, JS_Call(ctx, on.get(), object.get(), 2, argv));
  }
  return object;
}

// The first call for a path starts its poller; later calls only add a listener, and their interval
// has no effect. After a call with interval 100, a second one with 5000 still polls at 100.
qjs::Value watch_file(qjs::Context& c, Args args) {
  JSContext* ctx = c.ctx;
  if (args.size() < 2) throw std::runtime_error("watchFile requires a path and listener");
  const std::string path = fs_internal::path_string(c, args[0]);
  int32_t interval = FileWatch::PollWatcher::kDefaultIntervalMs;
  qjs::Value listener = args[1];
  if (args.size() >= 3 && args[1].isObject() && !args[1].isFunction()) {
    qjs::Value given = args[1]["interval"];
    int32_t value = 0;
    // Values that do not convert to a positive integer keep the default: 0, -5 and also 0.5, which
    // truncates to 0.
    if (JS_IsNumber(given.get()) && JS_ToInt32(ctx, &value, given.get()) == 0 && value > 0) interval = value;
    listener = args[2];
  }
  // Checked before the map is touched, so a bad call leaves no empty entry behind.
  if (!listener.isFunction()) throw std::runtime_error("watchFile listener must be a function");
  FsWatchState& state = get_fs_watch_state(ctx);
  FsPollEntry& entry = state.polls[path];
  if (!entry.poller) {
    entry.poller = std::make_unique<FileWatch::PollWatcher>();
    FileWatch::start_poll_watcher(*entry.poller, owner_of(ctx), path, interval);
    const auto id = static_cast<int32_t>(entry.poller->id);
    // Poll events carry only the poller's id; this index leads back to the path and so to the
    // entry.
    state.poll_paths[id] = path;
    register_handle(ctx, HandleKind::FsWatchFilePoller, id, true, true);
  }
  // Duplicates are kept, so a function registered twice is called twice per event.
  entry.listeners.push_back(listener);
  return null_value(c);
}

qjs::Value unwatch_file(qjs::Context& c, Args args) {
  JSContext* ctx = c.ctx;
  if (args.empty()) return null_value(c);
  const std::string path = fs_internal::path_string(c, args[0]);
  FsWatchState* state = find_fs_watch_state(ctx);
  if (!state) return null_value(c);
  auto found = state->polls.find(path);
  if (found == state->polls.end()) return null_value(c);
  FsPollEntry& entry = found->second;
  if (args.size() >= 2 && args[1].isFunction()) {
    const JSValueConst fn = args[1].get();
    // Removes every copy of the function: taking f from [f, g, f] leaves [g], and the poller keeps
    // running for g.
    std::erase_if(entry.listeners, [fn](const qjs::Value& l) { return JS_IsSameValue(l.context(), l.get(), fn); });
  } else {
    entry.listeners.clear();
  }
  if (!entry.listeners.empty()) return null_value(c);
  if (entry.poller) {
    // The id is read while the poller still exists. With its index entry gone, events already
    // queued for this poller no longer find an entry and are skipped.
    const auto id = static_cast<int32_t>(entry.poller->id);
    state->poll_paths.erase(id);
    entry.poller->stop();
    release_handle(ctx, HandleKind::FsWatchFilePoller, id);
  }
  state->polls.erase(found);
  return null_value(c);
}

qjs::Value new_flag_function(qjs::Context& c, bool flag, const char* name) {
  return c.newFunction([flag] { return flag; }, name);
}

// Builds the listener arguments for each kind. Moving a.txt to b.txt within the watched folder
// gives ("rename", "b.txt", {oldFilename: "a.txt"}); moving it out gives just ("rename", "a.txt").
// An error passes one Error object, and a close passes nothing.
std::vector<qjs::Value> watch_event_arguments(qjs::Context& c, const FileWatch::WatchEvent& event) {
  JSContext* ctx = c.ctx;
  auto text = [&](const std::string& s) { return qjs::Value::checked(ctx, JS_NewStringLen(ctx, s.data(), s.size())); };
  switch (event.kind) {
    case FileWatch::WatchEventKind::change:
      return {text("change"), text(event.filename)};
    case FileWatch::WatchEventKind::rename: {
      std::vector<qjs::Value> arguments{text("rename"), text(event.filename)};
      if (event.old_filename) {
        qjs::Value detail = c.newObject();
        detail.set("oldFilename", text(*event.old_filename));
        arguments.push_back(detail);
      }
      return arguments;
    }
    case FileWatch::WatchEventKind::error: {
      qjs::Value error = qjs::Value::checked(ctx, JS_NewError(ctx));
      error.set("message", text(event.message));
      error.set("code", text(event.code));
      return {error};
    }
    case FileWatch::WatchEventKind::close:
      break;
  }
  return {};
}

// Renames go to the "change" list too; listeners tell them apart by the first argument.
const char* listener_list_name(FileWatch::WatchEventKind kind) {
  switch (kind) {
    case FileWatch::WatchEventKind::error: return "error";
    case FileWatch::WatchEventKind::close: return "close";
    default: return "change";
  }
}

// Calls every function of the watcher object's list for the event. The list is read
// afresh at each step, so a listener may add to or replace it.
void deliver_watch_event(qjs::Context& c, const qjs::Value& object, const FileWatch::WatchEvent& event) {
  JSContext* ctx = c.ctx;
  // Scripts can replace `_listeners` or give it a throwing getter, so failures of these reads are
  // reported here and do not end the drain.
  qjs::Value listeners(ctx, JS_GetPropertyStr(ctx, object.get(), "_listeners"));
  if (JS_IsException(listeners.get()) || !listeners.isObject()) {
    if (JS_IsException(listeners.get())) report_uncaught_exception(ctx);
    return;
  }
  qjs::Value list(ctx, JS_GetPropertyStr(ctx, listeners.get(), listener_list_name(event.kind)));
  if (JS_IsException(list.get())) return report_uncaught_exception(ctx);
  if (!JS_IsArray(list.get())) return;
  std::vector<qjs::Value> arguments = watch_event_arguments(c, event);
  // The length is read once, before the loop: a listener appended during delivery is first called
  // for the next event.
  int32_t count = 0;
  qjs::Value length(ctx, JS_GetPropertyStr(ctx, list.get(), "length"));
  if (JS_IsException(length.get()) || JS_ToInt32(ctx, &count, length.get()) < 0) return report_uncaught_exception(ctx);
  for (int32_t i = 0; i < count; ++i) {
    qjs::Value fn(ctx, JS_GetPropertyUint32(ctx, list.get(), static_cast<uint32_t>(i)));
    if (JS_IsException(fn.get())) {
      report_uncaught_exception(ctx);
      continue;
    }
    call_listener(ctx, fn, arguments);
  }
}

int drain_watch_events(qjs::Context& c) {
  JSContext* ctx = c.ctx;
  int delivered = 0;
  for (const FileWatch::WatchEvent& event : FileWatch::watch_event_registry().take(owner_of(ctx))) {
    const auto id = static_cast<int32_t>(event.watcher_id);
    FsWatchEntry* entry = find_watcher(ctx, id);
    if (!entry) continue;
    // Listeners may close or open watchers: the entry is found again after them.
    const qjs::Value object = entry->object;
    deliver_watch_event(c, object, event);
    ++delivered;
    if (event.kind == FileWatch::WatchEventKind::close) {
      // Done after the listeners, so the handle is still registered while they run. The close
      // event is queued once the thread has been joined, so destroying the watcher here does not
      // wait for it.
      release_handle(ctx, HandleKind::FsWatcher, id);
      if (FsWatchState* state = find_fs_watch_state(ctx)) state->watchers.erase(id);
    }
  }
  return delivered;
}

// The poll entry currently holding the poller `id`, if any.
FsPollEntry* find_poll_entry(JSContext* ctx, int32_t id) {
  FsWatchState* state = find_fs_watch_state(ctx);
  if (!state) return nullptr;
  auto path = state->poll_paths.find(id);
  if (path == state->poll_paths.end()) return nullptr;
  auto entry = state->polls.find(path->second);
  // The id is compared as well, because a path unwatched and watched again has a new poller, which
  // must not receive the old one's events.
  if (entry == state->polls.end() || !entry->second.poller || entry->second.poller->id != static_cast<uint32_t>(id)) {
    return nullptr;
  }
  return &entry->second;
}

int drain_poll_events(qjs::Context& c) {
  JSContext* ctx = c.ctx;
  int delivered = 0;
  for (const FileWatch::PollEvent& event : FileWatch::poll_event_registry().take(owner_of(ctx))) {
    const auto id = static_cast<int32_t>(event.watcher_id);
    FsPollEntry* entry = find_poll_entry(ctx, id);
    if (!entry) continue;
    std::vector<qjs::Value> arguments{make_watch_file_stats(c, event.current), make_watch_file_stats(c, event.previous)};
    // Listeners may watch or unwatch this very path: they run from a copy of the list, and
    // the rest of the event is dropped once the path is no longer watched by this poller.
    const std::vector<qjs::Value> listeners = entry->listeners;
    for (const qjs::Value& fn : listeners) {
      // Only the path is rechecked, not the single listener. With [f, g], if f unwatches just g, g
      // still gets this event; if f unwatches the whole path, g is not called.
      if (!find_poll_entry(ctx, id)) break;
      call_listener(ctx, fn, arguments);
    }
    ++delivered;
  }
  return delivered;
}

}  // namespace

// Creates the state on first use. Code that only looks should call `find_fs_watch_state`, since
// the drain treats a missing state as nothing being watched.
FsWatchState& get_fs_watch_state(JSContext* ctx) { return watch_states[ctx]; }

FsWatchState* find_fs_watch_state(JSContext* ctx) {
  auto found = watch_states.find(ctx);
  return found == watch_states.end() ? nullptr : &found->second;
}

qjs::Value make_watch_file_stats(qjs::Context& c, const NativeStat& stat) {
  qjs::Value stats = c.newObject();
  stats.set("size", static_cast<double>(stat.size));
  stats.set("mtimeMs", static_cast<double>(stat.mtimeMs));
  stats.set("atimeMs", static_cast<double>(stat.atimeMs));
  stats.set("ctimeMs", static_cast<double>(stat.ctimeMs));
  stats.set("isDirectory", new_flag_function(c, stat.isDirectory, "isDirectory"));
  stats.set("isFile", new_flag_function(c, stat.isFile, "isFile"));
  return stats;
}

void install_fs_watch_bindings(const std::shared_ptr<qjs::Context>& context, qjs::Value& module) {
  qjs::Context& c = *context;
  module.set("watch", c.newFunction(&watch, "watch"));
  module.set("watchFile", c.newFunction(&watch_file, "watchFile"));
  module.set("unwatchFile", c.newFunction(&unwatch_file, "unwatchFile"));
}

int drain_fs_watch_events(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return 0;
  JSContext* ctx = context->ctx;
  // With no state there is nobody to deliver to. The events are still taken and dropped, otherwise
  // `fs_watch_has_pending_events` would go on reporting them.
  if (!find_fs_watch_state(ctx)) {
    FileWatch::watch_event_registry().take(owner_of(ctx));
    FileWatch::poll_event_registry().take(owner_of(ctx));
    return 0;
  }
  // Every directory event of the turn comes before any poll event.
  const int delivered = drain_watch_events(*context);
  return delivered + drain_poll_events(*context);
}

// Looks only at the queues, so it also answers true for events that the drain will skip.
bool fs_watch_has_pending_events(JSContext* ctx) {
  if (!ctx) return false;
  return FileWatch::watch_event_registry().has(owner_of(ctx)) || FileWatch::poll_event_registry().has(owner_of(ctx));
}

void cleanup_fs_watch_context(const std::shared_ptr<qjs::Context>& context) {
  if (!context) return;
  JSContext* ctx = context->ctx;
  if (auto found = watch_states.find(ctx); found != watch_states.end()) {
    // `stop` joins each thread, so once both loops are done no watcher or poller of this context
    // is left running by them. Entries are not erased while the maps are being walked.
    for (auto& [id, entry] : found->second.watchers) {
      if (entry.watcher) entry.watcher->stop();
      release_handle(ctx, HandleKind::FsWatcher, id);
    }
    for (auto& [path, entry] : found->second.polls) {
      if (!entry.poller) continue;
      entry.poller->stop();
      release_handle(ctx, HandleKind::FsWatchFilePoller, static_cast<int32_t>(entry.poller->id));
    }
    // Moved out first: freeing the script values must not find a half-erased state.
    FsWatchState state = std::move(found->second);
    watch_states.erase(found);
  }
  // Must follow the stops, because each one queues a close event that is not to be delivered any
  // more. Events left behind could also reach a later context created at the same address.
  FileWatch::watch_event_registry().remove_owner(owner_of(ctx));
  FileWatch::poll_event_registry().remove_owner(owner_of(ctx));
}

void install_fs_watch_loop_hooks() {
  LoopModuleHooks hooks;
  hooks.drain = &drain_fs_watch_events;
  hooks.has_pending_work = &fs_watch_has_pending_events;
  hooks.cleanup = &cleanup_fs_watch_context;
  set_loop_module_hooks(LoopModule::FsWatch, hooks);
}

}  // namespace NodeCompat::Qjs
