#pragma once

// `fs.watch`, `fs.watchFile` and `fs.unwatchFile`, and their part of each loop turn: the
// watcher threads queue events and wake the context; the context's own thread delivers
// them to the listeners, keeps the loop alive while a watcher is open or a path watched,
// and releases everything when the context goes.

#include <quickjs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/value.h"
#include "nodecompat/fs/fs_watcher.h"
#include "nodecompat/fs/native_file_ops.h"
#include "nodecompat/fs/poll_watcher.h"

namespace qjs {
class Context;
}

namespace NodeCompat::Qjs {

struct FsWatchEntry {
  std::unique_ptr<FileWatch::FsWatcher> watcher;
  qjs::Value object;    // the watcher object the script holds
  qjs::Value listener;  // only held: delivery goes through the object's `_listeners`
};

struct FsPollEntry {
  std::unique_ptr<FileWatch::PollWatcher> poller;
  std::vector<qjs::Value> listeners;  // registration order; one function may repeat
};

// The file watching of one context, from its first watch until its teardown.
struct FsWatchState {
  std::unordered_map<int32_t, FsWatchEntry> watchers;
  std::unordered_map<std::string, FsPollEntry> polls;  // keyed by the path text as given
  std::unordered_map<int32_t, std::string> poll_paths;
};

FsWatchState& get_fs_watch_state(JSContext* ctx);
FsWatchState* find_fs_watch_state(JSContext* ctx);

// The plain stats object of a watchFile event: size, mtimeMs, atimeMs, ctimeMs,
// isDirectory(), isFile().
qjs::Value make_watch_file_stats(qjs::Context& context, const NativeStat& stat);

// Sets `watch`, `watchFile` and `unwatchFile` on the fs object, in this order.
void install_fs_watch_bindings(const std::shared_ptr<qjs::Context>& context, qjs::Value& module);

// Delivers the queued directory events, then the poll events; the number delivered.
int drain_fs_watch_events(const std::shared_ptr<qjs::Context>& context);
bool fs_watch_has_pending_events(JSContext* ctx);
void cleanup_fs_watch_context(const std::shared_ptr<qjs::Context>& context);

// Fills the loop's file-watch slot; once, before any context runs.
void install_fs_watch_loop_hooks();

}  // namespace NodeCompat::Qjs
