/*
 * A thread polls the pipe and the stop event together and copies what it reads into a buffer that
 * take empties from the front. One mutex guards the buffer and the plain flags. One condition
 * variable serves both directions: take wakes an append waiting for room, and the end of run wakes
 * drained.
 */
#include "modules/services/output_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/plim_thread.h"
#include "modules/services/io_event.h"

namespace Yelt::Process {

OutputReader::OutputReader(platform::FileHandle pipe, uint64_t limit)
    : pipe_(std::move(pipe)), limit_(limit), stop_event_(make_stop_event()) {
  // Started in the body, once every member is initialised, since run uses them at once.
  thread_ = plim::start_thread([this] { run(); });
}

void OutputReader::run() {
  char chunk[kChunk];
  bool ok = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    pollfd fds[2] = {{pipe_.fd(), POLLIN, 0}, {stop_event_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the pipe, so a stop wins over output still waiting there.
    if (fds[1].revents != 0) break;
    // A hang-up alone isn't a reason to leave: the read below fetches what remains and then
    // returns 0.
    if (fds[0].revents & POLLNVAL) break;
    const ssize_t n = ::read(pipe_.fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) {  // every writer (the child and its descendants) has closed its end
      ok = true;
      break;
    }
    if (!append(chunk, static_cast<size_t>(n))) break;
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  failed_ = !ok;
  changed_.notify_all();
}

bool OutputReader::append(const char* data, size_t size) {
  std::unique_lock lock(mutex_);
  while (size > 0) {
    if (cancel_) return false;
    if (held() >= limit_) {
      changed_.wait(lock);
      continue;
    }
    // Reclaim what takes have cut off once it is half the string, so each byte moves
    // at most once on average and the string stays within twice the limit.
    if (buffer_head_ > 0 && buffer_head_ >= buffer_.size() / 2) {
      buffer_.erase(0, buffer_head_);
      buffer_head_ = 0;
    }
    // A chunk may go in pieces: with a limit of 10000, a 16384-byte chunk stores 10000 first and
    // the other 6384 as takes free room.
    const size_t n = std::min<size_t>(size, limit_ - held());
    buffer_.append(data, n);
    data += n;
    size -= n;
  }
  return true;
}

ReadResult OutputReader::take(uint64_t max_bytes) {
  if (max_bytes < 1 || max_bytes > 65536) throw std::invalid_argument("read limit must be in 1..65536");
  std::lock_guard lock(mutex_);
  ReadResult result;
  const size_t n = std::min<size_t>(max_bytes, held());
  result.bytes.assign(buffer_, buffer_head_, n);
  buffer_head_ += n;
  if (buffer_head_ == buffer_.size()) {
    buffer_.clear();
    buffer_head_ = 0;
  }
  // Evaluated after the cut, so the take that removes the last byte can itself report the end.
  result.eof = finished_ && held() == 0;
  result.failed = failed_;
  changed_.notify_all();
  return result;
}

bool OutputReader::drained(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return finished_ && held() == 0; });
}

void OutputReader::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cancel_ = true;
    // Wakes a thread waiting for room in append; the stop event below wakes one blocked in poll.
    // Either may be the case, so both are needed.
    changed_.notify_all();
  }
  signal_stop_event(stop_event_);
  if (thread_.joinable()) thread_.join();  // from the thread itself: resource_deadlock_would_occur
  // Closed only after the join, while no thread can still be using the descriptor.
  pipe_ = platform::FileHandle();
}

}  // namespace Yelt::Process
