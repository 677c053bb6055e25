#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/files/file_handle.h"
#include "platform/process/child_reaper.h"

// One child process started for the child-process manager: it builds the environment,
// finds the program, connects the standard streams, starts one reader thread per piped
// output stream (and a writer thread for stdin once something is written), and later ends
// the child with its whole process tree and waits for its exit. It knows nothing of
// scripts, owners or events: the manager hands it callbacks.
namespace ChildProcess {

using DataCallback = std::function<void(const char* bytes, size_t length)>;

struct LaunchOptions {
  // By descriptor: an unpiped stream marked here is the host's own; otherwise /dev/null.
  bool inherit[3] = {false, false, false};
  bool detached = false;      // a session of its own; not ended by the destructor
  std::function<void()> onStdoutEnd;  // called by the stdout reader after the pipe ended
  std::function<void()> onStderrEnd;
  // Called by the stdin writer once it wrote everything queued, after a QueueStdin that
  // left at least its `drainAt` bytes waiting.
  std::function<void()> onStdinDrain;
  // Called by Wait once the child has ended, before it waits for the readers to finish:
  // output still in the pipes may be held back by its reader's consumer.
  std::function<void()> onEnded;
  int32_t showWindow = 10;  // there are no windows to hide here: kept for the callers, not used
};

// The exit code of a child that this object ended.
constexpr int32_t kTerminatedExitCode = 1;
// The largest read of one output stream, and so the largest chunk a data callback gets.
constexpr size_t kReadChunkSize = 65536;

class LinuxProcess {
 public:
  // Launches at once; a failed launch leaves pid() 0 and launchError() set. `env` null:
  // the child inherits the host's environment; otherwise it is the child's whole
  // environment (names that are empty or hold "=" are left out). A file without "/" is
  // searched on the PATH of that environment (the host's without one, "/usr/bin:/bin"
  // when that has none either). An empty data callback means the stream is not piped.
  LinuxProcess(const std::vector<std::string>& argv, const std::string& cwd,
               const std::unordered_map<std::string, std::string>* env, DataCallback onStdout,
               DataCallback onStderr, bool pipeStdin, LaunchOptions options);
  ~LinuxProcess();
  LinuxProcess(const LinuxProcess&) = delete;
  LinuxProcess& operator=(const LinuxProcess&) = delete;

  int32_t pid() const { return pid_; }
  // The errno of a failed launch, 0 otherwise.
  int launchError() const { return launchError_; }

  // Ends the child and its descendants (and, unless detached, its process group) with
  // SIGKILL; its exit then reports kTerminatedExitCode. The argument is not used. Nothing
  // happens once the child has been reaped.
  void Terminate(int exitCode = kTerminatedExitCode);
  // Waits for the exit once (later calls return the same code at once), then stops the
  // stdin writer and joins the readers, so every output callback has run by then.
  // The code is the exit status, 128 + n for death by signal n, kTerminatedExitCode when
  // this object ended the child, -1 when nothing was started.
  int32_t Wait();
  // Queues the bytes for the child's stdin writer without blocking. False when stdin is
  // not piped, closed or being closed, or a write has already failed.
  bool WriteStdin(const std::string& bytes);
  // As WriteStdin, answering the bytes then waiting to be written (none when refused).
  // When they are `drainAt` or more, onStdinDrain follows once the writer wrote them all.
  std::optional<size_t> QueueStdin(const std::string& bytes, size_t drainAt);
  // The bytes queued for stdin and not yet written.
  size_t StdinBacklog();
  // Closes stdin once the bytes already queued are written.
  void CloseStdin();
  void JoinReaders();

 private:
  void startReader(platform::FileHandle fd, DataCallback onData, std::function<void()> onEnd, std::thread* slot,
                   const char* name);
  void writerLoop();
  void stopWriter();

  pid_t pid_ = 0;
  int launchError_ = 0;
  bool detached_ = false;

  std::mutex handleMutex_;  // reaper_, terminated_
  std::optional<platform::process::ChildReaper> reaper_;
  bool terminated_ = false;

  std::mutex stdinMutex_;  // everything of the writer below
  std::condition_variable stdinReady_;
  platform::FileHandle stdinWrite_;
  platform::FileHandle writerWake_;  // an eventfd that interrupts the writer's poll
  std::deque<std::string> stdinQueue_;
  size_t stdinBacklog_ = 0;  // queued bytes plus the unwritten rest of the chunk in flight
  bool drainOwed_ = false;
  std::function<void()> onStdinDrain_;
  std::function<void()> onEnded_;
  bool stdinClosing_ = false;
  bool stdinFailed_ = false;
  bool writerStop_ = false;
  std::thread writer_;

  std::thread stdoutReader_;
  std::thread stderrReader_;

  std::mutex waitMutex_;
  bool waited_ = false;
  int32_t exitCode_ = -1;
};

}  // namespace ChildProcess
