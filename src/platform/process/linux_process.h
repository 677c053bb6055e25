#pragma once

#include <signal.h>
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

// How a child ended: its exit status, or the signal that ended it (code -1 then).
struct ExitStatus {
  int32_t code = -1;
  int signal = 0;
};

struct LaunchOptions {
  // By descriptor: an unpiped stream marked here is the host's own; otherwise /dev/null.
  bool inherit[3] = {false, false, false};
  // By descriptor: a host descriptor (0 or above) the stream is connected to instead; it
  // stays the caller's and must stay open until the constructor returns.
  int descriptor[3] = {-1, -1, -1};
  bool detached = false;      // a session of its own; not ended by the destructor
  std::function<void()> onStdoutEnd;  // called by the stdout reader after the pipe ended
  std::function<void()> onStderrEnd;
  // Called by the stdin writer for each chunk given to QueueStdin, in order, with 0 once
  // the pipe took all of it or the errno that ended it: EPIPE when the child's end of the
  // pipe is gone, ECANCELED when the writer stopped at the child's exit before the pipe
  // took it (a descendant still holds the pipe without reading).
  std::function<void(int error)> onStdinWritten;
  // Called once after a CloseStdin that answered true: 0 once the pipe is closed after
  // everything queued, or the errno of the write that failed first.
  std::function<void(int error)> onStdinClosed;
  // Called by Wait once the child has ended and the stdin writer has stopped, before it
  // waits for the readers to finish: output still in the pipes may be held back by its
  // reader's consumer, and a descendant may keep a pipe open long after.
  std::function<void(ExitStatus)> onEnded;
  int32_t showWindow = 10;  // there are no windows to hide here: kept for the callers, not used
};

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
  // SIGKILL; its exit then reports `signal`, the signal it was asked to end with (the first
  // one asked for wins). Nothing happens once the child has been reaped.
  void Terminate(int signal = SIGKILL);
  // Waits for the exit once (later calls return the same status at once), then stops the
  // stdin writer and joins the readers, so every output callback has run by then. A child
  // that Terminate ended reports the signal asked for; code -1 when nothing was started.
  ExitStatus Wait();
  // Queues the bytes for the child's stdin writer without blocking. False when stdin is
  // not piped, closed or being closed, or a write has already failed.
  bool WriteStdin(const std::string& bytes);
  // As WriteStdin, with onStdinWritten reporting the chunk's end unless it answers false.
  bool QueueStdin(const std::string& bytes);
  // Closes stdin once the bytes already queued are written. True when onStdinClosed will
  // report the close; false when there is nothing to wait for (not piped, already closed
  // or failed, or closed at once because nothing was ever queued).
  bool CloseStdin();
  void JoinReaders();

 private:
  void startReader(platform::FileHandle fd, DataCallback onData, std::function<void()> onEnd, std::thread* slot,
                   const char* name);
  bool queue(const std::string& bytes, bool report);
  void writerLoop();
  // Writes one chunk; 0, or the errno that ended it. A wake of the writer's eventfd makes
  // it try once more and give up with ECANCELED when the pipe still takes nothing.
  int writeChunk(int fd, int wake, const std::string& chunk);
  // Ends the writer's work with `error`: the queued chunks' reports, then the close's.
  // Called with stdinMutex_ held through `lock`, which it releases for the callbacks.
  void failQueued(std::unique_lock<std::mutex>& lock, int error);
  void stopWriter();

  pid_t pid_ = 0;
  int launchError_ = 0;
  bool detached_ = false;

  std::mutex handleMutex_;  // reaper_, terminatedBy_
  std::optional<platform::process::ChildReaper> reaper_;
  int terminatedBy_ = 0;  // the signal Terminate was asked for, 0 while it was not called

  // One chunk for the writer; `report`: onStdinWritten is owed for it.
  struct StdinChunk {
    std::string bytes;
    bool report = false;
  };
  std::mutex stdinMutex_;  // everything of the writer below
  std::condition_variable stdinReady_;
  platform::FileHandle stdinWrite_;
  platform::FileHandle writerWake_;  // an eventfd that interrupts the writer's poll
  std::deque<StdinChunk> stdinQueue_;
  std::function<void(int)> onStdinWritten_;
  std::function<void(int)> onStdinClosed_;
  std::function<void(ExitStatus)> onEnded_;
  bool stdinClosing_ = false;
  bool closeOwed_ = false;  // onStdinClosed is owed
  bool stdinFailed_ = false;
  bool writerStop_ = false;
  std::thread writer_;

  std::thread stdoutReader_;
  std::thread stderrReader_;

  std::mutex waitMutex_;
  bool waited_ = false;
  ExitStatus status_;
};

}  // namespace ChildProcess
