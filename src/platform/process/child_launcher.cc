#include "platform/process/child_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::process {

namespace {

// What a child that failed before or at execve writes to the error pipe.
struct ChildFailure {
  int step;
  int error;
};

enum Step : int { kSetpgid, kSetsid, kPdeathsig, kSignals, kDup, kCloseRange, kChdir, kExecve };

const char* step_name(int step) {
  switch (step) {
    case kSetpgid: return "setpgid";
    case kSetsid: return "setsid";
    case kPdeathsig: return "prctl(PR_SET_PDEATHSIG)";
    case kSignals: return "sigaction";
    case kDup: return "dup2";
    case kCloseRange: return "close_range";
    case kChdir: return "chdir";
    default: return "execve";
  }
}

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  FileHandle read;
  FileHandle write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  return {FileHandle(fds[0]), FileHandle(fds[1])};
}

void set_nonblocking(const FileHandle& fd) {
  if (!fd.valid()) return;
  const int flags = ::fcntl(fd.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd(), F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "fcntl");
}

FileHandle open_null(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "open");
  return FileHandle(fd);
}

// The child's end of standard stream `index` (0 reads, 1 and 2 write): a new pipe (whose
// host end lands in *host_end), the host's own descriptor, a descriptor the caller gave,
// or /dev/null. *held keeps a descriptor opened here alive until the fork.
int child_end(const LaunchSpec& spec, int index, Pipe* pipe, FileHandle* held) {
  const StdioMode mode = spec.stdio[index];
  const bool reads = index == 0;
  if (mode == StdioMode::Descriptor) {
    if (spec.descriptor[index] < 0 || ::fcntl(spec.descriptor[index], F_GETFD) < 0) throw_errno(EBADF, "dup2");
    return spec.descriptor[index];
  }
  if (mode == StdioMode::Pipe) {
    *pipe = make_pipe();
    return reads ? pipe->read.fd() : pipe->write.fd();
  }
  if (mode == StdioMode::Inherit && ::fcntl(index, F_GETFD) >= 0) return index;
  *held = open_null(reads ? O_RDONLY : O_WRONLY);
  return held->fd();
}

// Only async-signal-safe calls from here on: another thread may have held a lock at the
// fork (the allocator's included), and nothing will ever release it in this process.
[[noreturn]] void fail_in_child(int report_fd, int step) {
  const ChildFailure failure{step, errno};
  ssize_t n;
  do {
    n = ::write(report_fd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void run_child(pid_t parent, const LaunchSpec& spec, const int (&stdio)[3], int report_fd,
                            unsigned max_fd, char* const* argv, char* const* envp) {
  if (spec.new_session) {
    if (::setsid() < 0) fail_in_child(report_fd, kSetsid);
  } else if (::setpgid(0, 0) != 0) {
    fail_in_child(report_fd, kSetpgid);
  }
  if (spec.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report_fd, kPdeathsig);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }

  // Ignored signals stay ignored across execve and a blocked mask survives it: the host
  // ignores SIGPIPE and blocks its console signals, and the child must not inherit that.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    ::sigaction(signo, &dfl, nullptr);  // fails only for numbers the kernel reserves
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail_in_child(report_fd, kSignals);

  // Move the pipe ends above 2 first, so that placing one on 0, 1 or 2 never overwrites
  // another (the host may itself have run without some of its standard streams).
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail_in_child(report_fd, kDup);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) fail_in_child(report_fd, kDup);  // dup2 clears close-on-exec
  }
  // Keep only the error pipe (on 3, close-on-exec) beside the standard streams.
  if (report_fd != 3) {
    if (::dup3(report_fd, 3, O_CLOEXEC) < 0) fail_in_child(report_fd, kDup);
    report_fd = 3;
  }
  if (::close_range(4, ~0U, 0) != 0) {
    if (errno != ENOSYS) fail_in_child(report_fd, kCloseRange);
    for (unsigned fd = 4; fd < max_fd; ++fd) ::close(static_cast<int>(fd));
  }
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) fail_in_child(report_fd, kChdir);
  ::execve(argv[0], argv, envp);
  fail_in_child(report_fd, kExecve);
}

std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reaps a child that never reached its program (it has exited or is about to).
void reap_failed(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

LaunchedChild launch_child(const LaunchSpec& spec) {
  if (spec.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "execve");
  std::vector<char*> argv = pointers_to(spec.argv);
  std::vector<char*> envp = pointers_to(spec.env);
  struct rlimit files {};
  const unsigned max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                              ? static_cast<unsigned>(files.rlim_cur)
                              : 65536u;

  Pipe in, out, err;
  FileHandle held[3];
  const int stdio[3] = {child_end(spec, 0, &in, &held[0]), child_end(spec, 1, &out, &held[1]),
                        child_end(spec, 2, &err, &held[2])};
  Pipe report = make_pipe();
  if (spec.nonblocking) {
    set_nonblocking(in.write);
    set_nonblocking(out.read);
    set_nonblocking(err.read);
  }

  // No handler of this process may run in the child between fork and execve.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(parent, spec, stdio, report.write.fd(), max_fd, argv.data(), envp.data());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw_errno(fork_error, "fork");

  // Both sides set the group, so that it exists whichever runs first; after execve the
  // parent's call fails with EACCES, which is fine.
  if (!spec.new_session) ::setpgid(pid, pid);
  report.write = FileHandle();
  for (FileHandle& fd : held) fd = FileHandle();
  in.read = FileHandle();
  out.write = FileHandle();
  err.write = FileHandle();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report.read.fd(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    reap_failed(pid);
    if (n == static_cast<ssize_t>(sizeof failure)) throw_errno(failure.error, step_name(failure.step));
    throw_errno(n < 0 ? errno : EIO, "execve");
  }

  LaunchedChild child;
  child.pid = pid;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    reap_failed(pid);
    throw_errno(error, "pidfd_open");
  }
  child.pidfd = FileHandle(pidfd);  // pidfd_open sets close-on-exec itself
  child.stdin_pipe = std::move(in.write);
  child.stdout_pipe = std::move(out.read);
  child.stderr_pipe = std::move(err.read);
  return child;
}

}  // namespace platform::process
