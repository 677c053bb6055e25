#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files/file_handle.h"

namespace Yelt::Process {

// The result of one take from an output buffer.
struct ReadResult {
  std::string bytes;    // the bytes taken, at most the requested maximum
  bool eof = false;     // the reader has finished and the buffer is now empty: nothing more will come
  bool failed = false;  // the reader finished on a read error other than the end of the pipe, or was stopped
};

// Moves a child's output from a pipe into a bounded buffer on a thread of its own. Output
// is never dropped: while the buffer holds `limit` bytes the thread waits for a take to
// free room, and the child blocks once the pipe is full too.
class OutputReader {
 public:
  static constexpr size_t kChunk = 16384;

  // Starts the thread. The pipe must be non-blocking.
  OutputReader(platform::FileHandle pipe, uint64_t limit);
  ~OutputReader() { stop(); }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Cuts up to `max_bytes` (1 to 65536, else std::invalid_argument) from the front.
  ReadResult take(uint64_t max_bytes);
  // Finished and empty, waiting up to `timeout` for it.
  bool drained(std::chrono::milliseconds timeout);
  // Ends the thread (at once, even while it waits for room), joins it and closes the
  // pipe. Runs once; bytes already buffered stay takeable.
  void stop();

 private:
  void run();
  // Appends a chunk, waiting for room; false when cancelled first.
  bool append(const char* data, size_t size);
  size_t held() const { return buffer_.size() - buffer_head_; }

  platform::FileHandle pipe_;
  const uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;  // room freed, or the thread finished
  std::string buffer_;               // bytes from buffer_head_ on are not yet taken
  size_t buffer_head_ = 0;
  bool cancel_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  platform::FileHandle stop_event_;  // an eventfd that wakes the thread's poll
  std::thread thread_;
};

}  // namespace Yelt::Process
