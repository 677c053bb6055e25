#include "platform/process/linux_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "common/plim_thread.h"
#include "platform/process/child_launcher.h"
#include "platform/process/process_environment.h"
#include "platform/process/process_group.h"
#include "platform/process/process_tree.h"

extern char** environ;

namespace ChildProcess {

namespace {

constexpr const char* kFallbackPath = "/usr/bin:/bin";

// Serialises launches across every thread and context. The pipes are close-on-exec and the
// child keeps only 0-2, so this is not needed for descriptor hygiene; it keeps forks of a
// large host from piling up at once.
std::mutex& launch_mutex() {
  static std::mutex m;
  return m;
}

// The child's environment entries and the PATH its program is searched on.
std::vector<std::string> build_environment(const std::unordered_map<std::string, std::string>* env,
                                           std::string* search_path) {
  std::vector<std::string> out;
  *search_path = kFallbackPath;
  if (env) {
    for (const auto& [name, value] : *env) {
      if (name.empty() || name.find('=') != std::string::npos) continue;
      out.push_back(name + "=" + value);
      if (name == "PATH") *search_path = value;
    }
    return out;
  }
  std::lock_guard lock(NodeCompat::environment_mutex());
  for (char** entry = environ; entry && *entry; ++entry) {
    out.emplace_back(*entry);
    if (out.back().rfind("PATH=", 0) == 0) *search_path = out.back().substr(5);
  }
  return out;
}

void clear_nonblocking(const platform::FileHandle& fd) {
  const int flags = ::fcntl(fd.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.fd(), F_SETFL, flags & ~O_NONBLOCK);
}

void read_pipe_loop(platform::FileHandle fd, const DataCallback& onData, const std::function<void()>& onEnd) {
  std::vector<char> buffer(kReadChunkSize);
  for (;;) {
    const ssize_t n = ::read(fd.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    try {
      onData(buffer.data(), static_cast<size_t>(n));
    } catch (...) {
      // A failing consumer loses this chunk; the stream itself goes on.
    }
  }
  fd = platform::FileHandle();
  if (onEnd) onEnd();
}

}  // namespace

LinuxProcess::LinuxProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::unordered_map<std::string, std::string>* env, DataCallback onStdout,
                           DataCallback onStderr, bool pipeStdin, LaunchOptions options)
    : detached_(options.detached),
      onStdinWritten_(std::move(options.onStdinWritten)),
      onStdinClosed_(std::move(options.onStdinClosed)),
      onEnded_(std::move(options.onEnded)) {
  if (argv.empty() || argv[0].empty()) {
    launchError_ = ENOENT;
    return;
  }
  platform::process::LaunchSpec spec;
  std::string search_path;
  spec.env = build_environment(env, &search_path);
  spec.argv = argv;
  spec.argv[0] = platform::process::find_program(argv[0], search_path);
  if (spec.argv[0].empty()) {
    launchError_ = ENOENT;
    return;
  }
  spec.cwd = cwd;
  const bool piped[3] = {pipeStdin, static_cast<bool>(onStdout), static_cast<bool>(onStderr)};
  for (int fd = 0; fd < 3; ++fd) {
    spec.descriptor[fd] = options.descriptor[fd];
    spec.stdio[fd] = options.descriptor[fd] >= 0 ? platform::process::StdioMode::Descriptor
                     : piped[fd]                 ? platform::process::StdioMode::Pipe
                     : options.inherit[fd]       ? platform::process::StdioMode::Inherit
                                                 : platform::process::StdioMode::Null;
  }
  spec.new_session = options.detached;
  // A child outlives the thread that started it: the owner's teardown ends it instead.
  spec.die_with_parent = false;
  spec.nonblocking = false;

  platform::process::LaunchedChild child;
  try {
    std::lock_guard lock(launch_mutex());
    child = platform::process::launch_child(spec);
  } catch (const std::system_error& e) {
    launchError_ = e.code().value();
    return;
  }
  pid_ = child.pid;
  reaper_.emplace(child.pid, std::move(child.pidfd));
  if (child.stdin_pipe.valid()) {
    const int flags = ::fcntl(child.stdin_pipe.fd(), F_GETFL);
    if (flags >= 0) ::fcntl(child.stdin_pipe.fd(), F_SETFL, flags | O_NONBLOCK);
    stdinWrite_ = std::move(child.stdin_pipe);
  }
  try {
    if (child.stdout_pipe.valid()) {
      clear_nonblocking(child.stdout_pipe);
      startReader(std::move(child.stdout_pipe), std::move(onStdout), std::move(options.onStdoutEnd), &stdoutReader_,
                  "child-stdout");
    }
    if (child.stderr_pipe.valid()) {
      clear_nonblocking(child.stderr_pipe);
      startReader(std::move(child.stderr_pipe), std::move(onStderr), std::move(options.onStderrEnd), &stderrReader_,
                  "child-stderr");
    }
  } catch (const std::system_error& e) {
    // No reader means nobody would ever drain that pipe: end the child instead.
    Terminate();
    Wait();
    launchError_ = e.code().value();
    pid_ = 0;
  }
}

LinuxProcess::~LinuxProcess() {
  CloseStdin();
  if (!detached_) Terminate();
  Wait();
}

void LinuxProcess::startReader(platform::FileHandle fd, DataCallback onData, std::function<void()> onEnd,
                               std::thread* slot, const char* name) {
  *slot = plim::start_thread([fd = std::move(fd), onData = std::move(onData), onEnd = std::move(onEnd), name]() mutable {
    // Named, so that a reader held back by its consumer can be told apart in a thread list.
    ::pthread_setname_np(::pthread_self(), name);
    read_pipe_loop(std::move(fd), onData, onEnd);
  });
}

void LinuxProcess::Terminate(int signal) {
  std::lock_guard lock(handleMutex_);
  if (!reaper_ || reaper_->reaped()) return;
  // A child that has ended but is not reaped yet still holds its pid and group id, so
  // neither can name another process here.
  if (!reaper_->exit_code()) {
    if (terminatedBy_ == 0) terminatedBy_ = signal > 0 ? signal : SIGKILL;
    platform::process::kill_descendants(pid_);
    ::kill(pid_, SIGKILL);
  }
  // The group stands for the job: it also holds what the tree walk cannot see any more,
  // the orphans of a child that has already ended.
  if (!detached_) platform::process::kill_group(pid_);
}

ExitStatus LinuxProcess::Wait() {
  std::lock_guard wait_lock(waitMutex_);
  if (waited_) return status_;
  int pidfd = -1;
  {
    std::lock_guard lock(handleMutex_);
    if (reaper_) pidfd = reaper_->pidfd();
  }
  if (pidfd >= 0) {
    // The pidfd lives as long as this object and turns readable when the child ends;
    // polling it reads nothing that Terminate changes.
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      const int ready = ::poll(&p, 1, -1);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    std::lock_guard lock(handleMutex_);
    const std::optional<int> code = reaper_->exit_code();
    if (terminatedBy_ != 0) {
      // Once ended by us, the child reports the signal asked for however it went down: a
      // shell whose job was killed first may exit with 128+9 of its own before our signal
      // reaches it.
      status_ = {-1, terminatedBy_};
    } else if (code && reaper_->end_signal() != 0) {
      status_ = {-1, reaper_->end_signal()};
    } else {
      status_ = {code.value_or(-1), 0};
    }
    reaper_->reap();
  }
  // The child's own end of its stdin is gone by now: what the writer still holds fails as
  // such a write fails, before the end is reported.
  stopWriter();
  if (pidfd >= 0 && onEnded_) onEnded_(status_);
  JoinReaders();
  waited_ = true;
  return status_;
}

bool LinuxProcess::WriteStdin(const std::string& bytes) { return queue(bytes, false); }

bool LinuxProcess::QueueStdin(const std::string& bytes) { return queue(bytes, true); }

bool LinuxProcess::queue(const std::string& bytes, bool report) {
  std::lock_guard lock(stdinMutex_);
  if (!stdinWrite_.valid() || stdinClosing_ || stdinFailed_ || writerStop_) return false;
  // An empty chunk writes nothing; one that is owed a report takes its turn in the queue.
  if (bytes.empty() && !report) return true;
  if (!writer_.joinable()) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    writerWake_ = platform::FileHandle(wake);
    try {
      writer_ = plim::start_thread([this] { writerLoop(); });
    } catch (const std::system_error&) {
      writerWake_ = platform::FileHandle();
      return false;
    }
  }
  stdinQueue_.push_back({bytes, report});
  stdinReady_.notify_one();
  return true;
}

bool LinuxProcess::CloseStdin() {
  std::lock_guard lock(stdinMutex_);
  if (!writer_.joinable()) {
    stdinWrite_ = platform::FileHandle();
    return false;
  }
  if (!stdinWrite_.valid() || stdinClosing_ || stdinFailed_ || writerStop_) return false;
  stdinClosing_ = true;
  closeOwed_ = true;
  stdinReady_.notify_one();
  return true;
}

void LinuxProcess::stopWriter() {
  std::thread writer;
  {
    std::lock_guard lock(stdinMutex_);
    writerStop_ = true;
    if (writerWake_.valid()) {
      const uint64_t one = 1;
      (void)!::write(writerWake_.fd(), &one, sizeof one);
    }
    stdinReady_.notify_one();
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();
  std::lock_guard lock(stdinMutex_);
  stdinWrite_ = platform::FileHandle();
  stdinQueue_.clear();
}

int LinuxProcess::writeChunk(int fd, int wake, const std::string& chunk) {
  size_t done = 0;
  bool last_try = false;
  while (done < chunk.size()) {
    const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;
    if (n == 0) return EIO;
    // The pipe is full. Once stopped, the reader is gone for good unless a descendant
    // holds the pipe: then nothing will ever take the rest.
    if (last_try) return ECANCELED;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errno;
    if (fds[1].revents & POLLIN) last_try = true;
  }
  return 0;
}

void LinuxProcess::failQueued(std::unique_lock<std::mutex>& lock, int error) {
  std::deque<StdinChunk> dropped = std::move(stdinQueue_);
  stdinQueue_.clear();
  const bool close_owed = std::exchange(closeOwed_, false);
  stdinWrite_ = platform::FileHandle();
  lock.unlock();
  for (const StdinChunk& chunk : dropped) {
    if (chunk.report && onStdinWritten_) onStdinWritten_(error);
  }
  if (close_owed && onStdinClosed_) onStdinClosed_(error);
  lock.lock();
}

void LinuxProcess::writerLoop() {
  // A write to a pipe whose reader is gone must fail with EPIPE, not end the host.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::unique_lock lock(stdinMutex_);
  for (;;) {
    stdinReady_.wait(lock, [this] { return writerStop_ || stdinClosing_ || !stdinQueue_.empty(); });
    if (stdinQueue_.empty()) {
      if (writerStop_ && !stdinClosing_) return;
      // Closing, and everything queued is written.
      stdinWrite_ = platform::FileHandle();
      const bool close_owed = std::exchange(closeOwed_, false);
      lock.unlock();
      if (close_owed && onStdinClosed_) onStdinClosed_(0);
      return;
    }
    StdinChunk chunk = std::move(stdinQueue_.front());
    stdinQueue_.pop_front();
    const int fd = stdinWrite_.fd();
    const int wake = writerWake_.fd();
    lock.unlock();
    const int error = writeChunk(fd, wake, chunk.bytes);
    if (error == 0 && chunk.report && onStdinWritten_) onStdinWritten_(0);
    lock.lock();
    if (error != 0) {
      stdinFailed_ = true;
      stdinQueue_.push_front(std::move(chunk));
      failQueued(lock, error);
      return;
    }
  }
}

void LinuxProcess::JoinReaders() {
  if (stdoutReader_.joinable()) stdoutReader_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
}

}  // namespace ChildProcess
