#pragma once

#include "common/singleton.h"

// Catches the process's fatal failures and leaves a record of each in the crash folder: a
// dump, a report ("<dump>_meta.txt", copied to "latest.txt"), failures of the capture itself
// ("<dump>_fail.txt"), a line in "history.log", and "session_state.txt" ("running",
// "crashing" or "clean_shutdown"). The process then ends with exit code 3.
//
// Caught: the signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on the thread's
// alternate stack, which threads started through plim::start_thread have), and
// std::terminate (an uncaught exception, its type recorded). SIGTERM is a stop signal and is
// left alone. Only the first failure of a process is captured; a thread that fails while a
// capture runs waits for it (bounded) and the process ends when the capture is done.
//
// The crash folder is "<LOCALAPPDATA>/<base name>/crash" when LOCALAPPDATA is set, else
// "${XDG_STATE_HOME:-~/.local/state}/<base name>/crash", where the base name is the
// executable's file name up to its first ".". Folder 0700, files 0600.
class CrashMgr_Linux : public MgrSingleton<CrashMgr_Linux> {
 public:
  // Resolves the paths and creates the folder, removes every dump but the newest (with its
  // report and failure files), writes the session state "running", starts the dump thread
  // and installs the handlers. Returns true.
  bool before_init() override;

  // Writes the session state "clean_shutdown". The handlers stay installed.
  void shutdown() override;
};
