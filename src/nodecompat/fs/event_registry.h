#pragma once

// What the file watchers hand to the script thread: the events of the directory watchers
// and the stat pollers, queued per owning context in two process-wide registries. The
// watcher threads only push and wake; the context's own thread takes its events out whole.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nodecompat/fs/native_file_ops.h"

namespace FileWatch {

enum class WatchEventKind : uint32_t {
  change = 0,  // filename
  rename = 1,  // filename, old_filename when the rename was paired
  error = 2,   // message, code
  close = 3,   // nothing; always the last event of a watcher
};

struct WatchEvent {
  uint32_t watcher_id = 0;
  WatchEventKind kind = WatchEventKind::change;
  std::string filename;
  std::optional<std::string> old_filename;
  std::string message;
  std::string code;
};

struct PollEvent {
  uint32_t watcher_id = 0;
  NodeCompat::NativeStat current;   // the zero record when the path is gone
  NodeCompat::NativeStat previous;  // the zero record when the path did not exist
};

// Events per owner (a context address) in arrival order. The mutex is a leaf lock: it is
// held only for the map operation, so callers wake the owner after the push returns.
template <typename Event>
class EventRegistry {
 public:
  // Owner 0 has nobody to deliver to: the event is dropped.
  void push(uint64_t owner, Event event) {
    if (owner == 0) return;
    std::lock_guard lock(mutex_);
    events_[owner].push_back(std::move(event));
  }

  std::vector<Event> take(uint64_t owner) {
    if (owner == 0) return {};
    std::lock_guard lock(mutex_);
    auto found = events_.find(owner);
    if (found == events_.end()) return {};
    std::vector<Event> taken = std::move(found->second);
    events_.erase(found);
    return taken;
  }

  bool has(uint64_t owner) {
    if (owner == 0) return false;
    std::lock_guard lock(mutex_);
    auto found = events_.find(owner);
    return found != events_.end() && !found->second.empty();
  }

  void remove_owner(uint64_t owner) {
    if (owner == 0) return;
    std::lock_guard lock(mutex_);
    events_.erase(owner);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<Event>> events_;
};

EventRegistry<WatchEvent>& watch_event_registry();
EventRegistry<PollEvent>& poll_event_registry();

// Ids shared by directory watchers and stat pollers, unique for the life of the process.
uint32_t next_watcher_id();

}  // namespace FileWatch
