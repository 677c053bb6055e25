/*
 * Drives the application from start to exit code. plim_main takes a PlimApp through before_init,
 * init, run and shutdown, with the crash manager set up before it. Console stop signals and script
 * exits both end in request_quit, which asks the front end to leave its main loop. shutdown_body
 * then takes the parts down in a fixed order, and atomics carry the quit state and exit code
 * between threads.
 */
#include "app/plim_app.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "app/console_ctrl.h"
#include "app/dev_run.h"
#include "app/platform_services.h"
#include "app/single_instance.h"
#include "common/plim_thread.h"
#include "diagnostics/crash_mgr_linux.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "monitor/system_monitor.h"
#include "nodecompat/core/exit_control.h"
#include "platform/signals/signal_dispatcher.h"
#include "script/plim_script_dispatch.h"
#include "script/plim_script_endpoint.h"
#include "script/quickjs_mgr.h"
#include "script/script_backend.h"
#include "script/script_backend_select.h"
#include "webview/web_view_host.h"

namespace {

constexpr int kConsoleExitCode = 149;

// The console's stop signals as the process-wide signal dispatcher delivers them. It
// subscribes once, when made, and keeps the subscription; installing and removing only
// swap the handler in its slot. The dispatcher thread holds the dispatcher's lock while
// the handler runs, and the handler takes the slot's lock and the console control's: so
// subscribing, which takes the dispatcher's lock, happens before either is held.
class DispatcherSignalSource final : public ConsoleSignalSource {
 public:
  // The callback holds its own reference to the slot, so it stays valid for as long as the
  // dispatcher keeps it, even after this object is gone.
  DispatcherSignalSource()
      : subscription_(platform::signals::add_signal_handler([slot = slot_](int signo) {
          Handler current;
          {
            // The lock covers only the copy, so remove_handler doesn't wait for a running handler:
            // a call that has already copied it may still be in progress when remove_handler
            // returns.
            std::lock_guard<std::mutex> slot_lock(slot->mutex);
            current = slot->handler;
          }
          return current ? current(signo) : false;
        })) {}

  bool add_handler(Handler handler) override {
    // A subscription number of 0 is taken as a failed subscription.
    if (subscription_ == 0) return false;
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->handler = std::move(handler);
    return true;
  }
  void remove_handler() override {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->handler = nullptr;
  }

 private:
  struct Slot {
    std::mutex mutex;
    Handler handler;
  };
  // Must be declared before subscription_: members are initialised in declaration order, and the
  // subscription's callback copies this pointer.
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  const int subscription_;
};

}  // namespace

void prepare_process_signals() {
  platform::signals::block_console_signals();
  // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

PlimApp::PlimApp(FrontendFactory frontend_factory) : frontend_factory_(std::move(frontend_factory)) {}

// The console control goes first because its on_quit callback holds this object. The quit target
// is cleared while the front end still exists, since members are destroyed only after this body.
PlimApp::~PlimApp() {
  PlimConsoleCtrl::uninstall();
  shutdown_body();
  quit_target_.store(nullptr);
}

bool PlimApp::init() {
  if (!frontend || !frontend->init()) return false;
  if (PlimConsoleCtrl::is_installed() && !PlimConsoleCtrl::rearm()) {
    engine_log()->warn("[PlimApp] console ctrl handler re-arm failed");
  }
  // Written only after the front end has initialised, so a failed init leaves no new marker.
  write_host_ready_marker(manifest, dev, manifest_path);
  if (smoke) smoke_thread = plim::start_thread([this] { run_smoke_probe(); });
  return true;
}

void PlimApp::run() {
  if (frontend) frontend->run_main_loop();
}

void PlimApp::shutdown() { shutdown_body(); }

void PlimApp::shutdown_body() {
  // The first caller does the work and later ones return at once, so the destructor may follow an
  // explicit shutdown.
  if (shutdown_started.exchange(true)) return;
  if (smoke_thread.joinable()) {
    // The probe is released through its own flag, not by stopping the dispatch: the script
    // world must stay reachable until the front end's shutdown has run its teardown.
    stop_smoke_probe();
    // The probe thread uses this object, and destroying a std::thread that is still joinable would
    // terminate the process.
    smoke_thread.join();
  }
  if (frontend) frontend->shutdown();
  if (script_dispatch) script_dispatch->stop();
  if (exit_hook_registered) {
    // The hook's user pointer is this object, so it must be withdrawn before the object is
    // destroyed.
    NodeCompat::set_exit_handler(nullptr, nullptr);
    exit_hook_registered = false;
  }
  // The monitor's sampler outlives every script context; it ends here, before exit runs
  // the static destructors it could still be using.
  monitor::SystemMonitor::stopSampler();
  // Comes last, so a step above that hangs is not reported as a finished shutdown.
  PlimConsoleCtrl::notify_shutdown_finished();
}

// Only the first request is logged, but each one is passed on: a request made before the front end
// was set is lost to it, and a later one still gets through.
void PlimApp::request_quit(const char* reason) {
  uint8_t expected = 0;
  if (quit_requested.compare_exchange_strong(expected, 1) && reason != nullptr && *reason != '\0') {
    engine_log()->info("[PlimApp] quit requested: {}", log_text(reason));
  }
  // Loaded once, so the null test and the call use the same pointer.
  if (plim::IFrontend* target = quit_target_.load()) target->request_quit();
}

void PlimApp::on_process_exit(int code, void* user) {
  auto* app = static_cast<PlimApp*>(user);
  // The code is stored before the flag, so a poll that sees the flag also sees the code.
  app->exit_code.store(code);
  app->exit_requested.store(true);
}

void PlimApp::poll_script_exit() {
  int code = 0;
  // A code from the process-exit hook takes precedence over one the script backend reports. It is
  // stored before the quit request, so it is in place when the main loop ends and plim_main reads
  // it.
  if (exit_requested.load()) {
    code = exit_code.load();
  } else {
    IScriptBackend* backend = ScriptHost::current_script_backend();
    if (backend == nullptr || !backend->peek_cli_exit_code(&code)) return;
  }
  exit_code.store(code);
  request_quit("script-exit-requested");
}

void PlimApp::install_console_ctrl_handler() {
  set_node_console_ctrl_handler_enabled(false);
  PlimConsoleCtrl::set_signal_source(std::make_shared<DispatcherSignalSource>());
  PlimConsoleCtrl::Settings settings;
  // Captures this object, so the handler must be uninstalled before the object is destroyed, as
  // the destructor does.
  settings.on_quit = [this](const char* reason) { request_quit(reason); };
  settings.on_log = [](const char* message) { engine_log()->info("{}", message); };
  settings.timeout_ms = console_timeout_ms;
  settings.exit_code = kConsoleExitCode;
  settings.watchdog_enabled = true;
  settings.before_terminate = [] { core::webview::end_web_processes(); };
  if (PlimConsoleCtrl::install(settings)) {
    engine_log()->info(
        "[PlimApp] console ctrl handler installed (graceful quit on ctrl-break/close; self-terminate after {}ms)",
        settings.timeout_ms);
  } else {
    engine_log()->info("[PlimApp] console ctrl handler not installed (no console or unsupported platform)");
  }
}

int plim_main(int argc, char** argv, PlimApp::FrontendFactory frontend_factory, const PlimRunSettings& settings) {
  engine_log()->info("[App] start");
  CrashMgr_Linux* crash_mgr = CrashMgr_Linux::GetInstance();
  crash_mgr->before_init();
  try {
    PlimApp app(std::move(frontend_factory));
    // Both settings are copied in before before_init, so start-up already sees them.
    app.console_timeout_ms = settings.console_timeout_ms;
    app.instance_lock_folder = settings.instance_lock_folder;
    app.set_args(argc, argv);
    if (!app.before_init()) {
      engine_log()->error("[PlimApp] Failed to initialize the application.");
      app.shutdown();
      crash_mgr->shutdown();
      return 1;
    }
    engine_log()->info("[PlimApp] before_init application successfully.");
    const bool initialised = app.init();
    if (initialised) {
      engine_log()->info("[PlimApp] init application successfully.");
      app.run();
    } else {
      engine_log()->error("[PlimApp] Failed to initialize the application.");
    }
    // Also runs after a failed init, to take down what start-up had already built. The result is
    // then 1; otherwise it is the stored exit code, so process.exit(3) in a script gives 3, and 0
    // stands when nothing set one.
    app.shutdown();
    crash_mgr->shutdown();
    engine_log()->info("[PlimApp] shutdown application successfully.");
    return initialised ? app.get_exit_code() : 1;
  } catch (const std::exception& e) {
    // By now unwinding has destroyed the app, and with it run the orderly shutdown. The process
    // then terminates instead of returning a code.
    engine_log()->error("[PlimApp] Unhandled exception: {}", log_text(e.what()));
    std::terminate();
  }
}
