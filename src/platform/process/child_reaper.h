#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "platform/files/file_handle.h"

namespace platform::process {

// One child of this process, held through a pidfd, so that its state is read and it is
// reaped without ever touching another child (no waitpid(-1), no SIGCHLD handler). Its
// exit is first read without reaping, so the pid (and the process group it leads) stays
// reserved until the owner decides to reap.
class ChildReaper {
 public:
  ChildReaper(pid_t pid, FileHandle pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildReaper(ChildReaper&&) = default;
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  pid_t pid() const { return pid_; }
  // The pidfd, readable once the child has ended (for a caller's own poll).
  int pidfd() const { return pidfd_.fd(); }

  // The exit code once the child has ended (its exit status, or 128 + the signal that
  // ended it), read without reaping; nullopt while it runs.
  std::optional<int> exit_code();

  // Waits up to `timeout` for the child to end; true when it has.
  bool wait_exit(std::chrono::milliseconds timeout);

  // Reaps the child when it has ended; true once it is reaped. Its pid may be reused
  // afterwards, so nothing may signal it or its group after this.
  bool reap();
  bool reaped() const { return reaped_; }
  // The signal that ended the child, 0 when it exited by itself or has not ended yet.
  int end_signal() const { return signal_; }

 private:
  pid_t pid_;
  FileHandle pidfd_;
  std::optional<int> code_;
  bool reaped_ = false;
  int signal_ = 0;
};

}  // namespace platform::process
