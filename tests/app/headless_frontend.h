#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "webview/frontend.h"

// A front end without a window, for driving the application in tests: a logic thread that
// starts the script world through the context, turns it every 8 ms, polls the script's exit
// request and tears the world down at the end; the "main loop" waits for a quit request.
// With `fail_init` its init answers false.
class HeadlessFrontend final : public plim::IFrontend {
 public:
  explicit HeadlessFrontend(bool fail_init) : fail_init_(fail_init) {}
  ~HeadlessFrontend() override { shutdown(); }

  const char* name() const override { return "headless"; }
  bool before_init(const plim::FrontendContext& context) override;
  bool init() override { return !fail_init_; }
  void run_main_loop() override;
  void request_quit() override;
  void set_keep_alive(bool) override {}
  bool is_script_ready() const override { return script_ready_.load(); }
  void shutdown() override;

 private:
  void logic_main();

  const bool fail_init_;
  plim::FrontendContext context_;
  std::thread logic_;
  std::atomic<bool> script_ready_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool start_reported_ = false;
  bool started_ = false;
};
