#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace ChildProcess {

// The most bytes of one stream that wait in the host for their script: while a stream
// holds more, its reader stops reading the pipe, so a writer faster than its script is
// held back by the full pipe, as a pipe nobody reads holds back its writer, instead of
// piling up in the host. Children's output and the host's own stdin share it.
inline constexpr size_t kMaxUndeliveredOutput = 1048576;

// The undelivered bytes of up to two streams (0 and 1) read by their own threads. Each
// chunk also costs a fixed amount beside its bytes, so a peer writing a byte at a time
// fills the window with its chunks' bookkeeping as surely as with large reads.
class OutputWindow {
 public:
  static constexpr size_t kChunkCost = 256;

  // Waits while the stream holds kMaxUndeliveredOutput or more, then counts a chunk of `n`
  // bytes more. Called by the stream's reader only, so nothing is read meanwhile.
  void acquire(int stream, size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || held_[stream] < kMaxUndeliveredOutput; });
    held_[stream] += n + kChunkCost;
  }
  // Gives back what acquire counted for a chunk of `n` bytes.
  void release(int stream, size_t n) {
    {
      std::lock_guard lock(mutex_);
      held_[stream] -= n + kChunkCost;
    }
    changed_.notify_all();
  }
  // Nobody will ever take what is held: the readers stop waiting.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_[2] = {0, 0};
  bool closed_ = false;
};

// One queued chunk's share of its stream's window, given back when the chunk is destroyed:
// once its script has taken and delivered it, or when it is dropped.
struct OutputCredit {
  OutputCredit(std::shared_ptr<OutputWindow> w, int s, size_t n) : window(std::move(w)), stream(s), bytes(n) {}
  ~OutputCredit() { window->release(stream, bytes); }
  OutputCredit(const OutputCredit&) = delete;
  OutputCredit& operator=(const OutputCredit&) = delete;
  std::shared_ptr<OutputWindow> window;
  int stream;
  size_t bytes;
};

}  // namespace ChildProcess
