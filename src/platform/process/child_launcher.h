#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/files/file_handle.h"

// Starts a child process from an explicit argv, working directory and environment, with
// pipes (by default) for its standard streams. The child leads a process group of its own
// (the group stands for the whole job: grandchildren join it) or, when asked, a session of
// its own; by default it dies with the thread that started it. It starts with an empty
// signal mask and default dispositions, and holds no descriptor but 0, 1 and 2.
namespace platform::process {

// Where one standard stream of the child goes.
enum class StdioMode : unsigned char {
  Pipe,     // a pipe whose other end the host keeps
  Inherit,  // the host's own descriptor of the same number (/dev/null when the host has none)
  Null,     // /dev/null
  Descriptor,  // the host's descriptor given in LaunchSpec::descriptor (which stays the caller's)
};

struct LaunchSpec {
  std::vector<std::string> argv;  // argv[0] is the program file, run as given: no PATH search
  std::string cwd;
  std::vector<std::string> env;  // "KEY=VALUE" entries: the child's whole environment
  StdioMode stdio[3] = {StdioMode::Pipe, StdioMode::Pipe, StdioMode::Pipe};
  int descriptor[3] = {-1, -1, -1};  // by stream, for StdioMode::Descriptor
  bool new_session = false;     // lead a new session (and so a new group) instead of a new group
  bool die_with_parent = true;  // PR_SET_PDEATHSIG: killed when the starting thread ends
  bool nonblocking = true;      // the host's pipe ends are non-blocking
};

// The host's side of a started child. The pipe ends are non-blocking; every descriptor is
// close-on-exec. The child is not reaped by anyone else: its owner reaps it through the
// pidfd (child_reaper.h).
struct LaunchedChild {
  pid_t pid = -1;
  FileHandle pidfd;
  FileHandle stdin_pipe;   // write end of the child's stdin (absent unless piped)
  FileHandle stdout_pipe;  // read end of the child's stdout (absent unless piped)
  FileHandle stderr_pipe;  // read end of the child's stderr (absent unless piped)
};

// Throws std::system_error with the errno of the failing call and its name ("pipe2",
// "fork", "chdir", "execve", "pidfd_open", ...) when the child cannot be started; a child
// that was forked but failed before or at execve has been reaped by then. Every argument
// and buffer is made before the fork, so the child only makes async-signal-safe calls.
LaunchedChild launch_child(const LaunchSpec& spec);

}  // namespace platform::process
