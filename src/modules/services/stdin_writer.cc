#include "modules/services/stdin_writer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/plim_thread.h"
#include "modules/services/io_event.h"

namespace Yelt::Process {

StdinWriter::StdinWriter(platform::FileHandle pipe, uint64_t limit)
    : pipe_(std::move(pipe)), limit_(limit), stop_event_(make_stop_event()) {
  thread_ = plim::start_thread([this] { run(); });
}

uint64_t StdinWriter::enqueue(const uint8_t* data, size_t size) {
  if (size > kMaxWrite || (size > 0 && data == nullptr)) {
    throw std::invalid_argument("write requires at most 65536 bytes");
  }
  std::lock_guard lock(mutex_);
  if (close_requested_ || closed_ || stop_) throw std::logic_error("stdin is closed");
  const uint64_t accepted = std::min<uint64_t>(size, limit_ - std::min(limit_, queued_));
  if (accepted > 0) {
    queue_.emplace_back(reinterpret_cast<const char*>(data), accepted);
    queued_ += accepted;
    changed_.notify_all();
  }
  return accepted;
}

void StdinWriter::requestClose() {
  std::lock_guard lock(mutex_);
  close_requested_ = true;
  changed_.notify_all();
}

bool StdinWriter::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool StdinWriter::failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

ssize_t StdinWriter::write_piece(const char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::write(pipe_.fd(), data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;  // EPIPE: the child and its descendants closed their ends
    pollfd fds[2] = {{pipe_.fd(), POLLOUT, 0}, {stop_event_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
    if (fds[1].revents != 0) return -1;
  }
}

void StdinWriter::run() {
  // The signal is thread-directed: blocked here it never ends the host, whatever the
  // process-wide disposition, and the write fails with EPIPE instead.
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::unique_lock lock(mutex_);
  // A failure is published with the close, so that nobody sees stdin failed and still open.
  bool failed = false;
  for (;;) {
    if (stop_) break;
    if (queue_.empty()) {
      if (close_requested_) break;
      changed_.wait(lock);
      continue;
    }
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    size_t written = 0;
    while (written < chunk.size() && !stop_) {
      lock.unlock();
      const ssize_t n = write_piece(chunk.data() + written, std::min(kPiece, chunk.size() - written));
      lock.lock();
      if (n < 0) {
        failed = !stop_;
        close_requested_ = true;
        stop_ = true;
        break;
      }
      written += static_cast<size_t>(n);
      queued_ -= static_cast<uint64_t>(n);
    }
  }
  lock.unlock();
  pipe_ = platform::FileHandle();  // the child reads the end of its input
  lock.lock();
  queue_.clear();
  queued_ = 0;
  failed_ = failed;
  closed_ = true;
  changed_.notify_all();
}

void StdinWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  signal_stop_event(stop_event_);
  if (thread_.joinable()) thread_.join();  // from the thread itself: resource_deadlock_would_occur
}

}  // namespace Yelt::Process
