#include "platform/process/child_reaper.h"

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>

namespace platform::process {

namespace {

int code_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // CLD_KILLED, CLD_DUMPED
}

// waitid on the pidfd; true when the child had ended, with its code in *code and the
// signal that ended it (or 0) in *signal.
bool wait_on(int pidfd, int flags, int* code, int* signal) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || info.si_pid == 0) return false;
  *code = code_from(info);
  *signal = info.si_code == CLD_EXITED ? 0 : info.si_status;
  return true;
}

}  // namespace

std::optional<int> ChildReaper::exit_code() {
  if (code_ || reaped_ || !pidfd_.valid()) return code_;
  int code;
  if (wait_on(pidfd_.fd(), WNOWAIT, &code, &signal_)) code_ = code;
  return code_;
}

bool ChildReaper::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code()) return true;
  if (!pidfd_.valid()) return false;
  // A pidfd turns readable when its process ends.
  pollfd p{pidfd_.fd(), POLLIN, 0};
  const int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : 0;
  while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
  }
  return exit_code().has_value();
}

bool ChildReaper::reap() {
  if (reaped_) return true;
  if (!pidfd_.valid()) return false;
  int code, signal;
  if (!wait_on(pidfd_.fd(), 0, &code, &signal)) return false;
  if (!code_) {
    code_ = code;
    signal_ = signal;
  }
  reaped_ = true;
  return true;
}

}  // namespace platform::process
