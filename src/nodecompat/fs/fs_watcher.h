#pragma once

// The directory change watcher behind `fs.watch`: one thread per watcher that turns the
// system's change records into WatchEvents for the owning context (event_registry.h) and
// calls the creator's notify function after each one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace FileWatch {

class FsWatcher {
 public:
  FsWatcher();
  virtual ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Ends the thread (joined before returning) and queues the close event; idempotent.
  // Throws std::system_error when called on the watcher's own thread.
  virtual void stop() = 0;

  const uint32_t id;
  uint64_t owner = 0;  // 0: events are never queued
  std::function<void()> notify;
};

struct WatchOptions {
  bool recursive = false;
  std::function<void()> notify;
};

// Why creation failed: the call that failed and the errno it left.
struct WatchFailure {
  std::string platform;  // "linux"
  std::string detail;    // the state of the watcher's resources at the failure
  std::string api;
  std::string message;
  uint64_t last_error = 0;
};

// A started watcher of the directory `path` (UTF-8; relative to the current directory
// when not absolute), or null with `failure` filled when one is given. A failure to start
// the thread propagates as std::system_error.
std::unique_ptr<FsWatcher> create_watcher(uint64_t owner, const std::string& path, const WatchOptions& options,
                                          WatchFailure* failure);

}  // namespace FileWatch
