#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/plim_thread.h"
#include "webview/frontend.h"
#include "webview/web_view_host.h"

namespace plim {

class PlimBridge;

// The host options for the manifest's window, user interface and permissions.
core::webview::WebViewHostOptions make_webview_host_options(const PlimManifest& manifest);

// Whether the script's answer to "app:window-all-closed" keeps the application running:
// a JSON true, or an object whose "keepAlive" is true.
bool window_all_closed_keep_alive(const std::string& result_json);

// The web view front end: the main loop on the main thread (the web view's message loop
// with the 16 ms UI tick) and the logic thread, the only thread that calls into the script
// world, turning every 8 ms.
class WebViewFrontend final : public IFrontend {
 public:
  struct Timing {
    // How long before_init waits for the script owner to start.
    std::chrono::milliseconds startup_barrier{20000};
    // How much longer a logic thread that missed the barrier may take to end before the
    // process gives up on it and exits with code 1.
    std::chrono::milliseconds missed_start_grace{5000};
  };

  WebViewFrontend();
  explicit WebViewFrontend(Timing timing);
  ~WebViewFrontend() override;
  WebViewFrontend(const WebViewFrontend&) = delete;
  WebViewFrontend& operator=(const WebViewFrontend&) = delete;

  const char* name() const override { return "webview"; }
  bool before_init(const FrontendContext& context) override;
  bool init() override;
  void run_main_loop() override;
  void request_quit() override;
  void set_keep_alive(bool keep_alive) override { keep_alive_ = keep_alive; }
  bool is_script_ready() const override;
  void shutdown() override;

 private:
  void logic_loop();
  bool start_script_owner();
  void ask_window_all_closed();
  void teardown_script();
  void on_window_closed(bool last);
  void quit_after_window_closed(const char* why);
  void check_window_closed_question();
  bool ui_tick();
  void stop_logic_thread();

  const Timing timing_;
  FrontendContext context_;
  std::unique_ptr<core::webview::IWebViewHost> host_;
  std::unique_ptr<PlimBridge> bridge_;
  std::string ready_payload_;  // main thread: "app:ready" until the first document is ready

  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> host_ready_{false};
  std::atomic<bool> logic_running_{false};
  std::atomic<bool> before_quit_sent_{false};
  std::atomic<bool> window_all_closed_pending_{false};
  std::atomic<bool> keep_alive_{false};
  std::atomic<uint64_t> window_closed_seq_{1};
  // UI thread: when the last window closed, while its question waits for the logic thread.
  std::optional<std::chrono::steady_clock::time_point> window_closed_at_;
  plim::SizedThread logic_thread_;

  std::mutex startup_mutex_;
  std::condition_variable startup_cv_;
  bool startup_done_ = false;
  bool startup_ok_ = false;
  bool logic_exited_ = false;     // under startup_mutex_: the thread body has returned
  bool barrier_missed_ = false;  // the start step did not report within the barrier
};

}  // namespace plim
