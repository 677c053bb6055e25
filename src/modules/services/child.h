#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "modules/services/output_reader.h"
#include "modules/services/stdin_writer.h"
#include "platform/process/child_reaper.h"

namespace Yelt::Process {

enum class OutputStream { stdout_stream, stderr_stream };

struct TerminateOptions {
  int64_t graceMs = 1000;  // a negative value counts as 0
  int64_t forceMs = 1000;
};

struct TerminateResult {
  bool forced = false;
  bool exited = false;
};

struct RootExit {
  bool exited = false;
  int code = 0;  // the exit status, or 128 + the signal that ended the child
};

// One running child: its process (held through a pidfd), the process group that stands
// for its whole tree, two output readers and a stdin writer. Everything but the pipe
// threads runs on the process service's owner thread.
//
// The tree lives while its group has a member that is not a zombie. The child itself is
// reaped only once its group has been seen gone, so its pid (the group's id) cannot be
// reused by another process while this object may still signal the group; a group seen
// gone is never signalled again.
class Child {
 public:
  // Answers whether the group `pgid` still has a living member.
  using TreeProbe = std::function<bool(pid_t pgid)>;

  Child(uint32_t pid, uint64_t creation_time, platform::process::ChildReaper process, TreeProbe probe);
  // Ends the tree (SIGKILL, up to 2000 ms for it to go), stops the threads, reaps.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the writer, then the stdout reader, then the stderr reader.
  void startIo(platform::FileHandle stdin_pipe, uint64_t stdin_limit, platform::FileHandle stdout_pipe,
               uint64_t stdout_limit, platform::FileHandle stderr_pipe, uint64_t stderr_limit);

  uint32_t pid() const { return pid_; }
  uint64_t creationTime() const { return creation_time_; }

  RootExit rootExit();
  bool treeAlive();
  bool outputDrained(std::chrono::milliseconds timeout);
  bool stdinClosed();
  bool stdinFailed();
  ReadResult take(OutputStream stream, uint64_t max_bytes);
  uint64_t enqueue(const uint8_t* data, size_t size);
  void requestClose();

  // Waits the grace time for the tree to end by itself, then kills it and waits up to
  // the force time. A kill ends every member by SIGKILL, so the child's exit code is 137.
  TerminateResult terminate(const TerminateOptions& options);
  // Kills the tree unless it is gone and waits up to `wait` for it; whether it is gone.
  bool kill(std::chrono::milliseconds wait);
  // Whether the tree is gone, polling every 5 ms for up to `wait`.
  bool waitTree(std::chrono::milliseconds wait);

  // Destruction in two halves, so that an owner of many children kills every tree first
  // and then waits for all of them within one budget: sendKill signals the tree without
  // waiting; finish waits for it until `deadline`, then stops the threads and reaps.
  void sendKill();
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  bool killTree();

  const uint32_t pid_;
  const uint64_t creation_time_;
  std::unique_ptr<OutputReader> stdout_reader_;
  std::unique_ptr<OutputReader> stderr_reader_;
  std::unique_ptr<StdinWriter> stdin_writer_;
  std::mutex mutex_;  // serialises termination with destruction
  platform::process::ChildReaper process_;
  TreeProbe probe_;
  bool group_gone_ = false;
  bool finished_ = false;
};

}  // namespace Yelt::Process
