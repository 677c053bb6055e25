#pragma once

// The stat poller behind `fs.watchFile`: one thread per watched path and context that
// stats the path once per interval and queues a PollEvent (event_registry.h) whenever the
// path appears, vanishes, or changes size or modification time.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "nodecompat/fs/native_file_ops.h"

namespace FileWatch {

class PollWatcher {
 public:
  static constexpr int32_t kDefaultIntervalMs = 5007;

  PollWatcher();
  ~PollWatcher();
  PollWatcher(const PollWatcher&) = delete;
  PollWatcher& operator=(const PollWatcher&) = delete;

  // Ends the thread within one sleep slice plus one stat; idempotent.
  void stop();

  const uint32_t id;
  uint64_t owner = 0;  // 0: changes are seen but never queued
  std::string path;    // relative paths resolve against the current directory
  int32_t interval_ms = kDefaultIntervalMs;

 private:
  friend bool start_poll_watcher(PollWatcher& watcher, uint64_t owner, const std::string& path, int32_t interval_ms);
  friend void poll_loop(PollWatcher& watcher);

  std::atomic<bool> stop_{false};
  std::thread thread_;
  NodeCompat::NativeStat previous_;
  bool previous_exists_ = false;
};

// False, changing nothing, when the watcher already runs. An interval below 1 is the
// default. A failure to start the thread propagates as std::system_error.
bool start_poll_watcher(PollWatcher& watcher, uint64_t owner, const std::string& path, int32_t interval_ms);
void poll_loop(PollWatcher& watcher);

}  // namespace FileWatch
