/*
 * Watches a path by querying its status on a thread and queues an event when existence, size or
 * modification time differs from the last reading. start_poll_watcher takes the first reading
 * before the thread exists, so changes are measured from the moment of the call. While poll_loop
 * runs it owns the previous reading, and only the stop flag is atomic, so the other fields must
 * not be changed until stop has joined the thread.
 */
#include "nodecompat/fs/poll_watcher.h"

#include <algorithm>
#include <chrono>

#include "common/plim_thread.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/fs/event_registry.h"

namespace FileWatch {

namespace {

// The sleep between two stats is cut into slices so that stop never waits long.
constexpr int32_t kSliceMs = 50;

// The path's status with links followed; the zero record when there is none (missing,
// denied or otherwise unreadable all read as "does not exist").
bool observe(const std::string& path, NodeCompat::NativeStat& record) {
  auto status = NodeCompat::stat_path(path, true);
  record = status.value_or(NodeCompat::NativeStat{});
  return status.has_value();
}

}  // namespace

PollWatcher::PollWatcher() : id(next_watcher_id()) {}

PollWatcher::~PollWatcher() { stop(); }

void PollWatcher::stop() {
  if (!thread_.joinable()) return;
  // Set before the join, which would otherwise wait for a loop that does not end.
  stop_ = true;
  thread_.join();
}

bool start_poll_watcher(PollWatcher& watcher, uint64_t owner, const std::string& path, int32_t interval_ms) {
  if (watcher.thread_.joinable()) return false;
  watcher.owner = owner;
  watcher.path = path;
  watcher.interval_ms = interval_ms >= 1 ? interval_ms : PollWatcher::kDefaultIntervalMs;
  watcher.stop_ = false;
  watcher.previous_exists_ = observe(path, watcher.previous_);
  // The thread holds a reference, so the watcher must stay at its address until stop returns; the
  // destructor calls it.
  watcher.thread_ = plim::start_thread([&watcher] { poll_loop(watcher); });
  return true;
}

void poll_loop(PollWatcher& watcher) {
  while (!watcher.stop_) {
    for (int32_t elapsed = 0; !watcher.stop_ && elapsed < watcher.interval_ms;) {
      // An interval of 120 ms sleeps 50, 50 and 20.
      const int32_t slice = std::min(watcher.interval_ms - elapsed, kSliceMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      elapsed += slice;
    }
    if (watcher.stop_) return;
    NodeCompat::NativeStat current;
    const bool exists = observe(watcher.path, current);
    // Size and time count only while the path exists, so a path that stays missing raises no
    // events.
    const bool changed = exists != watcher.previous_exists_ ||
                         (exists && (current.mtimeMs != watcher.previous_.mtimeMs ||
                                     current.size != watcher.previous_.size));
    if (changed && watcher.owner != 0) {
      poll_event_registry().push(watcher.owner, PollEvent{watcher.id, current, watcher.previous_});
      // Woken after the push, so the event is already queued when the context looks.
      NodeCompat::wake_context(reinterpret_cast<JSContext*>(watcher.owner));
    }
    watcher.previous_ = current;
    watcher.previous_exists_ = exists;
  }
}

}  // namespace FileWatch
