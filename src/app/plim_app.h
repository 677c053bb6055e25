#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/invoke_result.h"
#include "common/plim_manifest.h"
#include "app/console_ctrl.h"
#include "content/script_bundle.h"
#include "webview/frontend.h"

struct PlimArgs;
struct SingleInstanceLock;
class PlimPlatformServices;

namespace plim {
class PlimScriptDispatch;
class IPlimScriptEndpoint;
}  // namespace plim

// The abstract application object that main drives: set_args, init, run, shutdown.
class NativeApp {
 public:
  virtual ~NativeApp() = default;
  virtual void set_args(int count, char** vector) {
    argc = count;
    argv = vector;
  }
  virtual bool init() = 0;
  virtual void on_idle() {}
  virtual void shutdown() = 0;
  virtual void run() = 0;

  int argc = 0;
  char** argv = nullptr;
  std::filesystem::path manifest_path;  // nothing fills it; the host-ready marker records its digest
};

// The application: start-up (before_init), init, the user-interface run and an orderly
// shutdown, with the quit requests that end a run and the exit code of the process.
//
// Threads: the phases run on the main thread; request_quit may come from any thread (the
// front end's logic thread, the smoke probe, the console signal thread); the script start,
// exit poll, reload and teardown callbacks run on the logic thread.
class PlimApp final : public NativeApp {
 public:
  // Makes the front end for a UI backend code; plim::make_frontend in the program.
  using FrontendFactory = std::function<std::unique_ptr<plim::IFrontend>(uint32_t ui_backend)>;

  explicit PlimApp(FrontendFactory frontend_factory);
  ~PlimApp() override;
  PlimApp(const PlimApp&) = delete;
  PlimApp& operator=(const PlimApp&) = delete;

  bool before_init();
  bool init() override;
  void run() override;
  void shutdown() override;

  void request_quit(const char* reason);
  // The process-exit hook: a script's process.exit stores its code here instead of ending
  // the process.
  static void on_process_exit(int code, void* user);

  bool lock_backends();
  void install_console_ctrl_handler();
  bool start_project_script();
  bool start_verified_script();
  void run_smoke_probe();

  int get_exit_code() const { return exit_code.load(); }

  bool dev = false;
  PlimManifest manifest;
  std::unique_ptr<plim::IFrontend> frontend;
  std::unique_ptr<PlimPlatformServices> platform_services;
  std::unique_ptr<plim::PlimScriptDispatch> script_dispatch;
  std::shared_ptr<plim::IPlimScriptEndpoint> script_endpoint;
  std::unique_ptr<SingleInstanceLock> instance_lock;
  StartupArtifact startup_artifact;
  bool dispatch_enabled = false;
  bool smoke = false;
  std::atomic<int32_t> exit_code{0};
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> shutdown_started{false};
  bool exit_hook_registered = false;
  std::thread smoke_thread;
  std::atomic<uint8_t> quit_requested{0};
  // The console watchdog's bound after the first stop signal.
  int64_t console_timeout_ms = PlimConsoleCtrl::kDefaultTimeoutMs;
  // Where the single-instance lock is taken; empty: the user's own lock folder.
  std::filesystem::path instance_lock_folder;

 private:
  // One invoke of the smoke probe waiting for its completion. Shared with the completion,
  // which may arrive after the probe stopped waiting; shutdown releases it through
  // `stopped` so that the dispatch can stay up until the front end has shut down.
  struct SmokeWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool stopped = false;
    plim::PlimScriptResult result;
  };
  enum class RoundtripOutcome { kCompleted, kTimedOut, kStopped };

  RoundtripOutcome smoke_roundtrip(const char* name, const char* payload, plim::PlimScriptResult* result);
  void smoke_fail(const std::string& message);
  bool smoke_stopping();
  void stop_smoke_probe();
  void poll_script_exit();
  std::string start_url_for(const PlimArgs& args) const;
  void shutdown_body();

  FrontendFactory frontend_factory_;
  // The front end as request_quit sees it from other threads: set once it exists, cleared
  // before it goes away.
  std::atomic<plim::IFrontend*> quit_target_{nullptr};
  std::string dispatch_instance_;
  std::mutex smoke_mutex_;  // guards the two below
  bool smoke_stop_ = false;
  std::shared_ptr<SmokeWaiter> smoke_waiter_;
};

// The page the front end loads: select_start_url's choice; a text with "://" stays as it
// is; a relative path is taken under the manifest's working directory (else the current
// one) and an existing regular file becomes a file:// URL; anything else is passed on.
std::string start_url_for_manifest(const PlimManifest& manifest, const PlimArgs& args);

// What a test program that drives the whole program sets apart from the program's own
// choices: the console watchdog's bound (longer on busy machines, since such tests check the
// order of the ending, not its speed) and the single-instance lock folder (one of the test's
// own, so that a test never shares a lock with a copy the user runs; empty: the user's).
struct PlimRunSettings {
  int64_t console_timeout_ms = PlimConsoleCtrl::kDefaultTimeoutMs;
  std::filesystem::path instance_lock_folder;
};

// The whole program: logs the start, installs the crash manager, drives PlimApp through its
// phases and answers the process exit code. Console signals must already be blocked.
int plim_main(int argc, char** argv, PlimApp::FrontendFactory frontend_factory, const PlimRunSettings& settings = {});

// What main does before anything else, while the process has one thread: block the
// console signals (every later thread inherits the mask; the signal dispatcher reads them)
// and ignore SIGPIPE.
void prepare_process_signals();
