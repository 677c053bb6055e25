#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/invoke_result.h"

struct PlimManifest;

namespace plim {

class PlimScriptDispatch;

// What the front end and its bridge adapter need of the application's built-in platform
// commands. The application's `PlimPlatformServices` implements it; the front end sits below
// the application in the link graph and sees only this.
class IPlatformServices {
 public:
  using Completion = std::function<void(core::bridge::InvokeResult)>;

  virtual ~IPlatformServices() = default;

  // True when `name` is a synchronous command; *result then holds the compact JSON of the
  // answer. `payload_json` is the invoke's payload as JSON text ("" stands for null).
  virtual bool handle_command_text(const std::string& name, const std::string& payload_json, std::string* result,
                                   std::string* error) = 0;
  // True when `name` is an asynchronous command that completes later through `completion`.
  virtual bool handle_async_command_text(const std::string& name, const std::string& payload_json,
                                         Completion completion) = 0;
  // Runs pending platform jobs on the UI thread; called on every turn of the UI loop.
  virtual void pump_ui() = 0;
  // Fails what is pending and accepts nothing more.
  virtual void shutdown() = 0;
};

// The record start-up hands to the front end. Pointers are borrowed; the front end copies
// the function objects.
struct FrontendContext {
  const PlimManifest* manifest = nullptr;
  PlimScriptDispatch* script_dispatch = nullptr;
  IPlatformServices* platform_services = nullptr;
  std::function<void(const char* reason)> request_quit;
  // A quit that ends the process within the console watchdog's bound whatever the script
  // does, as a stop signal's quit does: the last window's closing takes this road. Without
  // it, `request_quit` serves.
  std::function<void(const char* reason)> request_bounded_quit;
  int argc = 0;
  char** argv = nullptr;
  bool dev = false;
  std::string start_url;
  std::function<bool()> start_script;
  std::function<void()> on_reload_requested;
  std::function<void()> poll_script_exit;
  std::function<void()> on_script_teardown_failed;
};

// The user-interface front end that the application object drives on the main thread:
// before_init, init, run_main_loop, shutdown; request_quit and set_keep_alive from any thread.
class IFrontend {
 public:
  virtual ~IFrontend() = default;
  virtual const char* name() const = 0;
  virtual bool before_init(const FrontendContext& context) = 0;
  virtual bool init() = 0;
  virtual void run_main_loop() = 0;
  virtual void request_quit() = 0;
  virtual void set_keep_alive(bool keep_alive) = 0;
  virtual bool is_script_ready() const = 0;
  virtual void shutdown() = 0;
};

// 0 "webview" makes the web-view front end; 1 "cef" logs that this build has no such module
// and gives null; any other code gives null.
std::unique_ptr<IFrontend> make_frontend(uint32_t ui_backend);

}  // namespace plim
