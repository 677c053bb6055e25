#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files/file_handle.h"

namespace Yelt::Process {

// Feeds a child's stdin from a bounded queue on a thread of its own, in pieces of at most
// 4096 bytes. A child that stops reading or exits leaves the host alive: the thread blocks
// SIGPIPE, so a write to a closed pipe fails with EPIPE and marks the writer failed.
class StdinWriter {
 public:
  static constexpr size_t kPiece = 4096;
  static constexpr size_t kMaxWrite = 65536;

  // Starts the thread. The pipe must be non-blocking.
  StdinWriter(platform::FileHandle pipe, uint64_t limit);
  ~StdinWriter() { stop(); }
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;

  // Queues as much of the bytes as the room left allows, as one chunk, and answers how
  // many (0 when the queue is full). More than 65536 bytes, or a size without data:
  // std::invalid_argument; after a close request, a failure or stop: std::logic_error.
  uint64_t enqueue(const uint8_t* data, size_t size);
  // No more chunks are accepted; the thread writes what is queued, then closes the pipe.
  void requestClose();
  // Drops what is queued, breaks a write that waits on a full pipe, and joins the thread.
  void stop();

  bool closed();
  // Whether a write failed; it becomes true only together with closed().
  bool failed();

 private:
  void run();
  // Writes one piece, waiting while the pipe is full; the count written, or -1 when the
  // write failed or stop broke the wait.
  ssize_t write_piece(const char* data, size_t size);

  platform::FileHandle pipe_;  // touched only by the thread once it runs
  const uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  uint64_t queued_ = 0;
  bool close_requested_ = false;
  bool closed_ = false;
  bool failed_ = false;
  bool stop_ = false;
  platform::FileHandle stop_event_;
  std::thread thread_;
};

}  // namespace Yelt::Process
