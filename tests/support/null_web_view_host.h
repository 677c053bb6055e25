#pragma once

// A web view host that does nothing: a base for hosts that record or measure what the
// page bridge does with them (tests and benchmarks without a browser).
#include "webview/web_view_host.h"

namespace testing_support {

class NullWebViewHost : public core::webview::IWebViewHost {
 public:
  bool init(const core::webview::WebViewHostOptions&) override { return true; }
  void load_url(const std::string&) override {}
  core::webview::RendererLoadResult apply_renderer_target(const core::webview::RendererTarget&) override {
    return {};
  }
  core::webview::RendererStatus get_renderer_status() override { return {}; }
  void set_status_listener(std::function<void(const core::webview::RendererStatus&)>) override {}
  void add_init_script(const std::string&) override {}
  void post_message(const std::string&, std::function<void()> taken) override { taken(); }
  void set_message_handler(std::function<void(const std::string&)> h) override { handler = std::move(h); }
  void set_dom_ready_handler(std::function<void()>) override {}
  void set_load_started_handler(std::function<void()>) override {}
  void show_window() override {}
  void poll() override {}
  void destroy_surface() override {}
  bool run_loop(std::function<bool(float)>) override { return false; }
  bool get_window_position(int*, int*) override { return false; }
  void set_window_closed_handler(std::function<void(bool)>) override {}
  void quit() override {}
  int open_window_count() override { return 0; }
  bool requires_queued_dispatch() override { return true; }

  // What the page bridge registered: calling it stands for the page sending a text.
  std::function<void(const std::string&)> handler;
};

}  // namespace testing_support
