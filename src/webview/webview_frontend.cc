/*
 * Runs the application around an embedded web view on two threads: the main thread drives the
 * host's window loop, and the logic thread starts, pumps and tears down the script. before_init
 * waits for the script to start before it creates the host; init then prepares the "app:ready"
 * event, and run_main_loop ticks until a quit. Page messages are pumped inbound on the logic
 * thread and outbound from the UI tick. Both loops end through quit_requested_. shutdown joins the
 * logic thread before it shuts down the bridge and destroys the surface.
 */
#include "webview/webview_frontend.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/plim_manifest.h"
#include "common/plim_thread.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "engine/stack_limit.h"
#include "script/plim_script_dispatch.h"
#include "webview/plim_bridge.h"
#include "webview/window_state.h"

namespace plim {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kLogicTurn = 8ms;
constexpr auto kManualLoopPass = 8ms;
// How long the last window's question may wait for the logic thread. One that has not
// taken it by then is held by a script that does not return: the closing then ends the run
// as a stop signal does, instead of leaving a process without a window behind.
constexpr auto kWindowClosedQuestionWait = 3500ms;

// Shared by the logic thread and the completion of one "app:window-all-closed" invoke,
// which may run on whichever thread settles it, also after the logic thread stopped reading.
struct WindowClosedResult {
  std::mutex mutex;
  bool done = false;
  bool ok = false;
  std::string result;
};

}  // namespace

core::webview::WebViewHostOptions make_webview_host_options(const PlimManifest& manifest) {
  core::webview::WebViewHostOptions options;
  options.app_id = manifest.id;
  options.app_name = manifest.name;
  options.app_version = manifest.version;
  options.width = manifest.window.width;
  options.height = manifest.window.height;
  options.title = manifest.window.title.empty() ? manifest.name : manifest.window.title;
  options.resizable = manifest.window.resizable;
  options.fullscreen = manifest.window.fullscreen;
  options.transparent = manifest.window.transparent;
  options.restore_position = manifest.window.restore_position;
  if (manifest.window.restore_position) {
    PlimWindowState::Position position;
    // When no position can be loaded, has_restored_position stays false, which tells the host that
    // the zero coordinates are not a saved place.
    if (PlimWindowState::load(PlimWindowState::state_file_path(manifest), &position)) {
      options.has_restored_position = true;
      options.restored_x = position.first;
      options.restored_y = position.second;
    }
  }
  options.devtools = manifest.devtools;
  const PlimManifest::DevInstance& dev = manifest.dev_instance;
  options.dev_mode = dev.present;
  options.working_dir = manifest.working_directory;
  options.data_root = dev.data_root;
  // An unverified generation is left out entirely: local_ui_root stays empty and ui_generation
  // stays 0.
  if (!dev.ui_generation_root.empty() && dev.ui_generation_verified) {
    options.local_ui_root = dev.ui_generation_root;
    options.ui_generation = dev.ui_generation;
  }
  options.development_identity = dev.development_identity;
  options.start_url = manifest.ui_entry;
  options.asset_prefix = "app";
  options.permissions.assign(manifest.permissions.begin(), manifest.permissions.end());
  return options;
}

// True means the application stays alive without a window. Both true and {"keepAlive": true} say
// so; {"keepAlive": 1}, null, an empty text and malformed JSON all count as false, because the
// value must be a JSON boolean.
bool window_all_closed_keep_alive(const std::string& result_json) {
  if (result_json.empty()) return false;
  try {
    const nlohmann::json answer = nlohmann::json::parse(result_json);
    if (answer.is_boolean()) return answer.get<bool>();
    if (answer.is_object()) {
      const auto it = answer.find("keepAlive");
      return it != answer.end() && it->is_boolean() && it->get<bool>();
    }
    return false;
  } catch (const nlohmann::json::exception& e) {
    engine_log()->warn("[PlimApp/webview] window-all-closed result parse failed: {}", log_text(e.what()));
    return false;
  }
}

WebViewFrontend::WebViewFrontend() : WebViewFrontend(Timing{}) {}

WebViewFrontend::WebViewFrontend(Timing timing) : timing_(timing) {}

WebViewFrontend::~WebViewFrontend() {
  // The order matters: the logic thread uses the bridge, and the bridge points to the host, so
  // each must go before what it uses.
  stop_logic_thread();
  bridge_.reset();
  host_.reset();
  if (logic_thread_.joinable()) std::terminate();
}

bool WebViewFrontend::before_init(const FrontendContext& context) {
  context_ = context;
  if (!context_.manifest) {
    engine_log()->error("[PlimApp/webview] manifest not bound");
    return false;
  }
  const PlimManifest& manifest = *context_.manifest;
  if (manifest.window.frameless)
    engine_log()->warn(
        "[PlimApp/webview] window.frameless is not supported by the webview frontend; ignored (use "
        "engine.ui.backend=cef)");

  // The bridge object must exist before the logic thread starts, because logic_loop reads bridge_
  // without a lock. Its init() comes later, once there is a host to give it.
  bridge_.reset();
  bridge_ = std::make_unique<PlimBridge>();
  bridge_->set_manifest(context_.manifest);
  bridge_->set_platform_services(context_.platform_services);
  bridge_->set_script_dispatch(context_.script_dispatch);

  // The exchange keeps a repeated call from starting a second thread while one is running.
  if (!logic_running_.exchange(true)) {
    logic_thread_ = plim::start_thread(kScriptThreadStackSize, [this] { logic_loop(); });
  }

  {
    std::unique_lock lock(startup_mutex_);
    // The predicate covers a start that finished before this wait began, as well as spurious
    // wakeups.
    const bool signalled = startup_cv_.wait_for(lock, timing_.startup_barrier, [this] { return startup_done_; });
    if (!signalled || !startup_ok_) {
      // Tells a timeout from a start that reported failure. After a timeout the thread may still
      // be stuck in the start step, so stop_logic_thread then limits how long it waits.
      barrier_missed_ = !signalled;
      engine_log()->error("[PlimApp/webview] script owner startup barrier failed");
      // stop_logic_thread locks startup_mutex_ itself, and the logic thread needs it to record its
      // exit, so holding it here would deadlock.
      lock.unlock();
      stop_logic_thread();
      return false;
    }
  }

  host_.reset();
  host_ = core::webview::create_web_view_host();
  if (!host_ || !host_->init(make_webview_host_options(manifest))) {
    engine_log()->error("[PlimApp/webview] WebView init failed");
    stop_logic_thread();
    return false;
  }
  bridge_->set_host(host_.get());
  // The handlers are in place before load_url, so the first document's events find them.
  host_->set_dom_ready_handler([this] {
    bridge_->notify_script_ready();
    // The exchange empties the payload, so a later document that becomes ready does not get
    // "app:ready" again.
    if (!ready_payload_.empty()) bridge_->emit("app:ready", std::exchange(ready_payload_, {}));
  });
  host_->set_load_started_handler([this] { bridge_->reset_document(); });
  host_->set_window_closed_handler([this](bool last) { on_window_closed(last); });

  if (!bridge_->init()) {
    engine_log()->error("[PlimApp/webview] bridge init failed");
    stop_logic_thread();
    return false;
  }
  if (context_.dev && context_.start_url == manifest.ui_entry && manifest.dev_url.empty())
    engine_log()->warn("[PlimApp/webview] dev mode enabled but dev_url is empty");

  host_->load_url(context_.start_url);
  host_ready_ = true;
  // A quit requested before host_ready_ was set could only leave its flag, so it is passed on to
  // the host here.
  if (quit_requested_) host_->quit();
  return true;
}

bool WebViewFrontend::init() {
  if (bridge_) {
    const PlimManifest* manifest = context_.manifest;
    nlohmann::json ready = nlohmann::json::object();
    ready["name"] = manifest ? manifest->name : "";
    ready["platform"] = "native";
    ready["version"] = manifest ? manifest->version : "";
    // The page loads only once the main loop runs, and the bridge drops what is queued when
    // a new document commits: the event waits for the document to be ready, unless it already is.
    ready_payload_ = ready.dump();
    if (bridge_->is_script_ready()) bridge_->emit("app:ready", std::exchange(ready_payload_, {}));
  }
  return true;
}

void WebViewFrontend::request_quit() {
  quit_requested_ = true;
  if (host_ready_ && host_) host_->quit();
}

bool WebViewFrontend::is_script_ready() const { return bridge_ && bridge_->is_script_ready(); }

// ---- the logic thread ----

bool WebViewFrontend::start_script_owner() {
  PlimScriptDispatch* dispatch = context_.script_dispatch;
  bool ok = true;
  try {
    // An unset start_script or a null dispatch counts as success, and owner_init is skipped once
    // the script start has failed.
    if (context_.start_script && !context_.start_script()) ok = false;
    if (ok && dispatch && !dispatch->owner_init()) ok = false;
  } catch (const std::exception& e) {
    engine_log()->error("[PlimApp/webview] script owner start threw: {}", log_text(e.what()));
    ok = false;
  } catch (...) {
    ok = false;
  }
  // A failed start is cleaned up here, on the thread that attempted it, because logic_loop tears
  // down only after a successful start.
  if (!ok && dispatch) teardown_script();
  return ok;
}

void WebViewFrontend::teardown_script() {
  // Not tested for null here; both callers check the dispatch first.
  PlimScriptDispatch* dispatch = context_.script_dispatch;
  dispatch->owner_shutdown();
  if (!dispatch->owner_post_shutdown() && context_.on_script_teardown_failed) context_.on_script_teardown_failed();
}

void WebViewFrontend::ask_window_all_closed() {
  // Taking the flag with an exchange settles the race with check_window_closed_question on the
  // main thread: whichever side gets true handles the closing, and the other does nothing.
  if (!window_all_closed_pending_.exchange(false)) return;
  bool keep = keep_alive_;
  if (PlimScriptDispatch* dispatch = context_.script_dispatch) {
    auto record = std::make_shared<WindowClosedResult>();
    const uint64_t n = window_closed_seq_.fetch_add(1);
    dispatch->invoke(
        "native-window-all-closed-" + std::to_string(n), "app:window-all-closed", "{}",
        [record](PlimScriptResult result) {
          std::lock_guard lock(record->mutex);
          record->done = true;
          record->ok = result.ok;
          record->result = std::move(result.result);
        },
        0);
    // The script has this one pump to answer; a later answer counts as "do not keep".
    dispatch->owner_pump_pending_jobs();
    std::lock_guard lock(record->mutex);
    // The script can turn a "quit" into a "keep", but not the reverse: when keep_alive_ is already
    // set, its answer is not read. An error or a missing answer leaves keep as it was.
    if (record->done && record->ok && !keep) keep = window_all_closed_keep_alive(record->result);
  }
  if (!keep) quit_after_window_closed("window-all-closed");
}

// The script's own "app:before-quit" may not return either: the quit is bounded as a stop
// signal's is.
void WebViewFrontend::quit_after_window_closed(const char* why) {
  if (context_.request_bounded_quit) context_.request_bounded_quit(why);
  else if (context_.request_quit) context_.request_quit(why);
  // Set even when neither callback is bound, so that the logic loop and the UI tick both end.
  quit_requested_ = true;
}

void WebViewFrontend::logic_loop() {
  PlimScriptDispatch* const dispatch = context_.script_dispatch;
  const bool ok = start_script_owner();
  {
    // Published after start_script_owner has returned, so a failed start has already been torn
    // down when before_init sees the result.
    std::lock_guard lock(startup_mutex_);
    startup_ok_ = ok;
    startup_done_ = true;
  }
  startup_cv_.notify_all();

  if (ok) {
    engine_log()->info("[PlimApp/webview] logic thread start (script backend = {})",
                       dispatch ? dispatch->endpoint_backend_name() : std::string("none"));
    if (dispatch && dispatch->owner_is_running()) dispatch->owner_run_loop();
    // Taken after the start, so the first update does not count start-up time as elapsed time.
    auto prev = Clock::now();
    while (logic_running_) {
      // Comes before the quit test, so a decision to quit is acted on in this same turn.
      ask_window_all_closed();
      if (quit_requested_) {
        // The workers stop first, then the event is sent, and one pump gives the script its chance
        // to handle it before the teardown below.
        if (dispatch && !before_quit_sent_.exchange(true)) {
          dispatch->owner_stop_workers();
          dispatch->send_event("app:before-quit", "{}");
          dispatch->owner_pump_pending_jobs();
        }
        break;
      }
      const auto now = Clock::now();
      // Page messages go in before the update and the pump, so work they hand to the script can be
      // done in this same turn.
      if (bridge_) bridge_->pump_inbound();
      if (dispatch) {
        dispatch->owner_update(static_cast<float>(std::chrono::duration<double>(now - prev).count()));
        dispatch->owner_pump_pending_jobs();
        if (context_.poll_script_exit) context_.poll_script_exit();
        if (dispatch->owner_take_exit_request() && context_.on_reload_requested) context_.on_reload_requested();
      }
      // Measured from the start of the turn: after 3 ms of work it sleeps about 5, and after 10 ms
      // it does not sleep. Since prev takes the start time too, the elapsed time passed to
      // owner_update includes the sleep.
      std::this_thread::sleep_until(now + kLogicTurn);
      prev = now;
    }
    if (dispatch) teardown_script();
    engine_log()->info("[PlimApp/webview] logic thread exit");
  } else {
    quit_requested_ = true;
  }

  {
    // Set last, after the teardown, because stop_logic_thread waits for it when the startup
    // barrier was missed.
    std::lock_guard lock(startup_mutex_);
    logic_exited_ = true;
  }
  startup_cv_.notify_all();
}

// Stops the loop through quit_requested_, since that path sends "app:before-quit". Clearing
// logic_running_ before the join could end the loop without the event, so it is cleared at the
// end. Once the thread is joined, another call just sets the flags again.
void WebViewFrontend::stop_logic_thread() {
  quit_requested_ = true;
  if (logic_thread_.joinable()) {
    // A thread cannot join itself, so a call from the logic thread throws instead of hanging.
    if (logic_thread_.is_current())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    std::unique_lock lock(startup_mutex_);
    // A start step that missed the barrier may never return; joining it would leave the
    // process hanging without a window, so it gets a bounded grace and then the process ends.
    if (barrier_missed_ && !startup_cv_.wait_for(lock, timing_.missed_start_grace, [this] { return logic_exited_; })) {
      engine_log()->error(
          "[PlimApp/webview] logic thread did not end within {} ms after missing the startup barrier; exiting with "
          "code 1",
          timing_.missed_start_grace.count());
      // _Exit runs no destructors or exit handlers, so the log has to be written out first.
      engine_log()->flush();
      std::_Exit(1);
    }
    // The logic thread takes this mutex to set logic_exited_ before it ends; joining with the lock
    // held would deadlock.
    lock.unlock();
    logic_thread_.join();
  }
  logic_running_ = false;
}

// ---- the main thread ----

void WebViewFrontend::on_window_closed(bool last) {
  if (!last) return;
  engine_log()->info("[PlimApp/webview] last window closed");
  // Closing the last window does not quit by itself. The flag hands the question to the logic
  // thread, and the time lets the UI tick notice when it has not been taken.
  window_closed_at_ = Clock::now();
  window_all_closed_pending_ = true;
}

void WebViewFrontend::check_window_closed_question() {
  if (!window_closed_at_) return;
  if (!window_all_closed_pending_) {  // taken: the logic thread decides
    window_closed_at_.reset();
    return;
  }
  // With keep_alive_ set the application may live without a window, so no quit is forced however
  // long the question waits. Otherwise a question 3499 ms old is left alone, and one of 3500 ms is
  // acted on.
  if (keep_alive_ || Clock::now() - *window_closed_at_ < kWindowClosedQuestionWait) return;
  window_closed_at_.reset();
  if (!window_all_closed_pending_.exchange(false)) return;  // the logic thread took it after all
  engine_log()->warn(
      "[PlimApp/webview] the script did not take the window-all-closed question within {} ms; quitting",
      kWindowClosedQuestionWait.count());
  quit_after_window_closed("window-all-closed");
}

// Platform work is pumped before the outbound flush, so replies that it completes can reach the
// page in the same tick. The quit flag is read last, which gives the final tick its flush too.
bool WebViewFrontend::ui_tick() {
  check_window_closed_question();
  if (context_.platform_services) context_.platform_services->pump_ui();
  if (host_) host_->poll();
  if (bridge_) bridge_->pump_outbound();
  return !quit_requested_;
}

void WebViewFrontend::run_main_loop() {
  engine_log()->info("[PlimApp/webview] enter run_main_loop");
  try {
    if (host_ && host_->run_loop([this](float) { return ui_tick(); })) {
      engine_log()->info("[PlimApp/webview] run_main_loop exit via webview loop");
      return;
    }
    engine_log()->warn("[PlimApp/webview] webview loop did not start, falling back to manual loop");
    // Also used when there is no host. The result of ui_tick can be ignored because the loop
    // condition reads the same flag.
    while (!quit_requested_) {
      ui_tick();
      std::this_thread::sleep_for(kManualLoopPass);
    }
    engine_log()->info("[PlimApp/webview] quit main_loop");
  } catch (const std::exception& e) {
    engine_log()->error("[PlimApp/webview] Fatal exception in run_main_loop: {}", log_text(e.what()));
    engine_log()->flush();
    std::terminate();
  }
}

// The logic thread must have ended before the bridge shuts down, because it pumps that bridge. The
// window position is read before destroy_surface, while the window can still be asked for it.
void WebViewFrontend::shutdown() {
  if (context_.platform_services) context_.platform_services->shutdown();
  stop_logic_thread();
  if (bridge_) bridge_->shutdown();
  if (host_) {
    int x = 0;
    int y = 0;
    const PlimManifest* manifest = context_.manifest;
    if (host_->get_window_position(&x, &y) && manifest && manifest->window.restore_position) {
      const auto path = PlimWindowState::state_file_path(*manifest);
      if (!path.empty() && PlimWindowState::save(path, {x, y}))
        engine_log()->info("[PlimWindowState] saved window position: {},{}", x, y);
    }
    host_->destroy_surface();
  }
}

std::unique_ptr<IFrontend> make_frontend(uint32_t ui_backend) {
  switch (ui_backend) {
    case 0:
      return std::make_unique<WebViewFrontend>();
    case 1:
      engine_log()->error(
          "[PlimApp] engine.ui.backend=cef but this binary was built without the cef module; enable the cef module "
          "in the project manifest (yelt.toml [modules].cef, or engine.modules.cef in the legacy project.json) and "
          "rebuild");
      return nullptr;
    // Unknown numbers give null without a log entry, so the caller has to handle null here as well
    // as for backend 1.
    default:
      return nullptr;
  }
}

}  // namespace plim
