#pragma once

// The application window and its embedded browser, as the front end and the page bridge
// see them. No toolkit header is included here: the GTK/WebKit implementation lives in
// its own source file, so this header stays cheap to include.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace core::webview {

// Where the shown content comes from.
enum class RendererMode : int32_t {
  network = 0,   // "http://" or "https://": a web server (the development server)
  local = 1,     // "app://": the verified local UI generation on disk
  packaged = 2,  // "app://": the user interface in the embedded file system
  builtin = 3,   // "data:": a page carried in the URL itself
};

enum class RendererState : int32_t {
  idle = 0,          // no target applied yet
  loading = 1,       // waiting for DOM ready
  ready = 2,
  reconnecting = 3,  // the reconnect page shows and a retry is scheduled
  failed = 4,        // retries exhausted; the reconnect page stays
};

struct RendererTarget {
  RendererMode mode = RendererMode::builtin;
  std::string url;
  std::filesystem::path local_root;  // the local generation folder (mode local)
  uint64_t ui_generation = 0;
  bool verified = false;  // the local generation was verified against its receipt
};

struct RendererStatus {
  RendererState state = RendererState::idle;
  RendererMode mode = RendererMode::builtin;
  std::string url;
  std::string error_code;
  std::string error_message;
  uint64_t navigation_id = 0;  // loads started: accepted targets plus retries
  uint64_t ui_generation = 0;  // of the last accepted target
  uint32_t attempt = 0;        // number of the scheduled retry, 0 after DOM ready
  uint64_t load_attempts = 0;
};

struct RendererLoadResult {
  bool ok = false;
  std::string error_code;
  std::string error_message;
  uint64_t navigation_id = 0;
  uint64_t ui_generation = 0;
};

struct WebViewHostOptions {
  std::string app_id;
  std::string app_name;     // window title when `title` is empty
  std::string app_version;  // not used by the host
  int32_t width = 960;      // below 1 means 960
  int32_t height = 640;     // below 1 means 640
  std::string title;
  bool resizable = true;
  bool fullscreen = false;
  bool transparent = false;
  bool restore_position = false;
  bool has_restored_position = false;
  int32_t restored_x = 0;
  int32_t restored_y = 0;
  bool devtools = false;
  bool dev_mode = false;  // storage folder, development identity, no-cache headers
  std::filesystem::path working_dir;  // base of the asset root
  std::filesystem::path data_root;    // parent of the development storage folder
  std::filesystem::path local_ui_root;  // verified local UI folder; empty when none
  std::string development_identity;
  uint64_t ui_generation = 0;
  // The start URL the application chose. Besides "app" documents, only documents of
  // this URL's origin (and of network targets the host accepts) get the init scripts
  // and may send page messages.
  std::string start_url;
  std::string asset_prefix = "app";  // UI folder in the embedded files and below working_dir
  std::vector<std::string> permissions;  // not used by the host
};

class IWebViewHost {
 public:
  virtual ~IWebViewHost() = default;

  // Main thread, before run_loop. True when the toolkit application exists.
  virtual bool init(const WebViewHostOptions& options) = 0;
  // Applies the URL as the first renderer target; a rejection is logged.
  virtual void load_url(const std::string& url) = 0;
  virtual RendererLoadResult apply_renderer_target(const RendererTarget& target) = 0;
  // Any thread.
  virtual RendererStatus get_renderer_status() = 0;
  // Any thread. The new listener is called at once with the current status.
  virtual void set_status_listener(std::function<void(const RendererStatus&)> listener) = 0;
  // Runs at the start of every top-level document (and at once in the current one).
  virtual void add_init_script(const std::string& script) = 0;
  // Hands a JSON text to the page's window.__engine_handle_message. `taken` runs on the UI
  // thread once the page has run it, or once it no longer can (the document is gone);
  // until then the text still holds memory on the page's side.
  virtual void post_message(const std::string& message, std::function<void()> taken) = 0;
  virtual void set_message_handler(std::function<void(const std::string&)> handler) = 0;
  virtual void set_dom_ready_handler(std::function<void()> handler) = 0;
  // Runs when a new top-level document replaces the shown one (the reconnect page's
  // included). A load the engine drops before that (no content, a download) leaves the
  // shown document and its bridge as they are, so it does not run for those.
  virtual void set_load_started_handler(std::function<void()> handler) = 0;
  virtual void show_window() = 0;
  // UI thread, every tick: the load watchdog, then the window-position sample.
  virtual void poll() = 0;
  virtual void destroy_surface() = 0;
  // Main thread. The tick runs on the UI thread every 16 ms with the elapsed seconds;
  // answering false ends the loop. True when the loop ran and ended normally.
  virtual bool run_loop(std::function<bool(float)> tick) = 0;
  virtual bool get_window_position(int* x, int* y) = 0;
  // The handler gets true when the closing window was the last open one.
  virtual void set_window_closed_handler(std::function<void(bool)> handler) = 0;
  // Any thread.
  virtual void quit() = 0;
  virtual int open_window_count() = 0;
  // Page messages must always be queued for the logic thread.
  virtual bool requires_queued_dispatch() = 0;
};

std::unique_ptr<IWebViewHost> create_web_view_host();

// Ends every web process this process started (each signalled through a process
// descriptor held from the moment it was found, so a number given to another process
// meanwhile is never signalled) and sleeps, for at most a second, until they have ended.
// A page stuck in a script keeps its process busy for seconds after the host let go of
// it; the host calls this when it lets go of its web view (the kit names no process of
// its own per view; this host has one view a process), and the exit paths that skip the
// teardown call it before they end the process. Any thread.
void end_web_processes();

}  // namespace core::webview
