// The web view host on GTK 3 and WebKitGTK: one window with one web view, the app://
// scheme, the page channel, the renderer watchdog and the UI tick.
//
// The window and the web view are made from a task posted to the GTK loop once it pumps;
// everything that needs them earlier (init scripts, page messages, the first URL,
// showing the window) is queued and replayed in that order.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/plim_thread.h"
#include "common/thread_handoff.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "webview/app_scheme.h"
#include "webview/bridge/bridge_protocol.h"
#include "webview/renderer_target.h"
#include "webview/web_view_host.h"

namespace core::webview::backend {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
constexpr int64_t kMsNs = 1'000'000;

// The page's channel to the host, and the host's own DOM-ready probe. Both live in a script
// world of the host's own, injected into the top frame only: page scripts can neither see
// nor fake the probe, and no frame inside the page can post to the channel.
constexpr char kPageHandler[] = "engine";
constexpr char kHostWorld[] = "plim-host";
constexpr char kDomReadyHandler[] = "domReady";
constexpr char kDomReadyScript[] =
    "(function(){var h=window.webkit.messageHandlers.domReady;"
    "function s(){h.postMessage(String(location.href));}"
    "if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',s,{once:true});else s();})();";

// GTK is set up once per process and its loop runs once.
std::atomic<bool> g_loop_ran{false};

// The toolkit application: the browser context with the app scheme, and the thread that
// runs the loop.
struct KitApp {
  WebKitWebContext* context = nullptr;
  std::thread::id ui_thread;
  bool quit_before_run = false;

  ~KitApp() {
    if (context) g_object_unref(context);
  }
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }
  void quit() {
    if (gtk_main_level() == 0) {
      quit_before_run = true;
      return;
    }
    end_modal_dialogs();
    gtk_main_quit();
  }
  // A modal dialog (the folder picker) runs a nested loop inside a turn of the main loop;
  // the main loop cannot return before it does. A quit request answers each one as
  // cancelled, as a quit message ends a modal loop on other desktops.
  static void end_modal_dialogs() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next)
      if (GTK_IS_DIALOG(it->data) && gtk_window_get_modal(GTK_WINDOW(it->data)))
        gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
    g_list_free(toplevels);
  }
  // 0 after a normal quit; -1 off the application's thread or when the loop already ran.
  int run() {
    if (!on_ui_thread() || g_loop_ran.exchange(true)) return -1;
    if (quit_before_run) return 0;
    gtk_main();
    return 0;
  }
};

// Open windows per application, process-wide.
struct WindowRegistry {
  std::mutex mutex;
  std::unordered_map<const void*, int> counts;
};
WindowRegistry& window_registry() {
  static WindowRegistry* registry = new WindowRegistry();
  return *registry;
}
void registry_add(const void* key) {
  if (!key) return;
  std::lock_guard<std::mutex> lock(window_registry().mutex);
  ++window_registry().counts[key];
}
int registry_remove(const void* key) {
  if (!key) return 0;
  std::lock_guard<std::mutex> lock(window_registry().mutex);
  auto& counts = window_registry().counts;
  const auto it = counts.find(key);
  if (it == counts.end()) return 0;
  const int n = --it->second;
  if (n <= 0) counts.erase(it);
  return n;
}
int registry_count(const void* key) {
  if (!key) return 0;
  std::lock_guard<std::mutex> lock(window_registry().mutex);
  const auto it = window_registry().counts.find(key);
  return it == window_registry().counts.end() ? 0 : it->second;
}

// "scheme://host[:port]" with the default port left out, as a page's
// location.protocol + "//" + location.host shows it; empty when the URL has no host.
std::string url_origin(const char* url) {
  if (!url) return {};
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (host.empty()) return {};
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  for (char& c : host) c = static_cast<char>(g_ascii_tolower(c));
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (port > 0 && !default_port) origin += ":" + std::to_string(port);
  return origin;
}

bool is_app_document(const char* url) { return url && std::strncmp(url, "app:", 4) == 0; }

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class GtkWebViewHost;

// Work posted to the GTK loop holds only a weak token: a task that runs after its host
// is gone does nothing.
struct PostedTask {
  std::weak_ptr<GtkWebViewHost*> host;
  std::function<void(GtkWebViewHost*)> fn;
};

gboolean run_posted_task(gpointer data) {
  auto* task = static_cast<PostedTask*>(data);
  plim::handoff_acquire(task);
  if (auto host = task->host.lock()) task->fn(*host);
  return G_SOURCE_REMOVE;
}

void post_task(const std::weak_ptr<GtkWebViewHost*>& host, std::function<void(GtkWebViewHost*)> fn) {
  auto* task = new PostedTask{host, std::move(fn)};
  plim::handoff_release(task);
  // Idle sources of one priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task, task, [](gpointer data) {
    plim::handoff_acquire(data);
    delete static_cast<PostedTask*>(data);
  });
}

class GtkWebViewHost final : public IWebViewHost {
 public:
  GtkWebViewHost() : self_(std::make_shared<GtkWebViewHost*>(this)) {}
  ~GtkWebViewHost() override {
    self_.reset();
    release_surface();
    app_.reset();
  }

  bool init(const WebViewHostOptions& options) override;
  void load_url(const std::string& url) override;
  RendererLoadResult apply_renderer_target(const RendererTarget& target) override;
  RendererStatus get_renderer_status() override {
    std::lock_guard<std::mutex> lock(status_mutex_);
    return status_;
  }
  void set_status_listener(std::function<void(const RendererStatus&)> listener) override;
  void add_init_script(const std::string& script) override;
  void post_message(const std::string& message, std::function<void()> taken) override;
  void set_message_handler(std::function<void(const std::string&)> handler) override {
    message_handler_ = std::move(handler);
  }
  void set_dom_ready_handler(std::function<void()> handler) override { dom_ready_handler_ = std::move(handler); }
  void set_load_started_handler(std::function<void()> handler) override {
    load_started_handler_ = std::move(handler);
  }
  void show_window() override;
  void poll() override;
  void destroy_surface() override;
  bool run_loop(std::function<bool(float)> tick) override;
  bool get_window_position(int* x, int* y) override;
  void set_window_closed_handler(std::function<void(bool)> handler) override {
    window_closed_handler_ = std::move(handler);
  }
  void quit() override;
  int open_window_count() override { return app_ ? registry_count(app_handle_) : 0; }
  bool requires_queued_dispatch() override { return true; }

 private:
  fs::path compute_asset_root() const;
  std::string make_application_id() const;
  bool create_app();
  bool create_surface();
  void flush_pending_surface_work();
  void release_surface(bool destroy_window = true);
  bool on_ui_thread() const { return !app_ || app_->on_ui_thread(); }

  // Document gate: "app" documents and the origins of the start URL and of accepted
  // network targets.
  bool document_allowed(const char* url);
  std::string guarded_script(const std::string& script);
  void install_user_scripts();
  void inject(const std::string& script);
  void execute(const std::string& script, std::function<void()> done = {});
  void execute_in_host_world(const std::string& script);
  void navigate(const std::string& url);

  void serve_request(WebKitURISchemeRequest* request);
  void on_page_message(WebKitJavascriptResult* result);
  void on_load_state_started();
  void on_load_committed(const char* url);
  void on_load_finished();
  void on_navigated(const char* url);
  bool on_load_failed(GError* error);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void on_dom_ready(const std::string& href);
  void mark_renderer_ready();
  void report_renderer_failure(const char* code, const char* message);
  void notify_status_listener(const RendererStatus& status);
  bool on_window_close();
  void remember_position();

  static void ticker_main(std::weak_ptr<GtkWebViewHost*> self, std::shared_ptr<std::atomic<bool>> running,
                          std::shared_ptr<std::function<bool(float)>> tick);
  void run_posted_tick(const std::shared_ptr<std::atomic<bool>>& running,
                       const std::shared_ptr<std::function<bool(float)>>& tick, float dt);

  std::shared_ptr<GtkWebViewHost*> self_;

  // Toolkit objects (UI thread).
  std::unique_ptr<KitApp> app_;
  const void* app_handle_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  WebViewHostOptions options_;
  std::vector<std::string> pending_init_scripts_;
  std::vector<std::pair<std::string, std::function<void()>>> pending_messages_;
  std::string page_channel_;  // the host world's end of the page channel
  std::string pending_url_;
  bool show_pending_ = false;
  std::vector<std::string> init_scripts_;  // every script added, re-installed when the gate changes

  std::function<void(const std::string&)> message_handler_;
  std::function<void()> dom_ready_handler_;
  // Runs when a new top-level document commits (see set_load_started_handler).
  std::function<void()> load_started_handler_;
  std::function<void(bool)> window_closed_handler_;

  bool surface_failed_ = false;
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> closing_{false};
  bool window_shown_ = false;
  bool registered_ = false;
  std::shared_ptr<std::atomic<bool>> running_;

  int32_t last_x_ = 0;
  int32_t last_y_ = 0;
  bool position_known_ = false;
  int64_t next_position_sample_ = 0;

  std::mutex config_mutex_;
  fs::path asset_root_;
  bool use_local_root_ = false;
  std::set<std::string> allowed_origins_;
  bool scripts_stale_ = false;
  fs::path storage_path_;
  std::string vfs_prefix_ = "app";

  std::mutex status_mutex_;
  RendererStatus status_;
  RendererTarget target_;
  std::function<void(const RendererStatus&)> status_listener_;
  bool tracking_ = false;
  bool on_reconnect_page_ = false;
  // A load the engine drops without committing (a link answered 204, a download) leaves
  // the shown document in place: these tell whether it is still the ready one.
  bool committed_since_start_ = false;
  bool shown_document_ready_ = false;
  uint32_t retries_ = 0;
  uint32_t crash_reloads_ = 0;         // in a row: since a load that was no crash reload committed
  bool crash_reload_pending_ = false;  // the next commit is such a reload's
  int64_t load_deadline_ = 0;
  int64_t retry_deadline_ = 0;
};

// ---- set-up ----

bool GtkWebViewHost::init(const WebViewHostOptions& options) {
  engine_log()->info("[SaucerWebView] init start");
  options_ = options;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    asset_root_ = compute_asset_root();
    use_local_root_ = !options_.local_ui_root.empty();
    allowed_origins_.clear();
    if (const std::string origin = url_origin(options_.start_url.c_str()); !origin.empty())
      allowed_origins_.insert(origin);
  }
  vfs_prefix_ = options_.asset_prefix.empty() ? "app" : options_.asset_prefix;
  engine_log()->info("[SaucerWebView] asset root: {}", log_text(asset_root_.string()));
  page_channel_ = bridge::page_channel_script();
  if (page_channel_.empty()) {
    engine_log()->error("[SaucerWebView] the page channel {} is missing from the embedded files",
                        bridge::kPageChannelPath);
    return false;
  }

  if (use_local_root_) {
    std::error_code ec;
    if (!asset_root_.is_absolute() || !fs::is_regular_file(asset_root_ / "index.html", ec)) {
      engine_log()->error("[SaucerWebView] verified local_ui_root is invalid: {}", log_text(asset_root_.string()));
      return false;
    }
  }
  storage_path_.clear();
  if (options_.dev_mode) {
    if (options_.data_root.empty() || options_.development_identity.empty()) {
      engine_log()->error("[SaucerWebView] dev mode requires data_root and development_identity");
      return false;
    }
    storage_path_ = options_.data_root / "webview2";
    std::error_code ec;
    fs::create_directories(storage_path_, ec);
    if (ec) {
      engine_log()->error("[SaucerWebView] cannot create storage path {}: {}",
                          log_text(storage_path_.string()), ec.message());
      return false;
    }
  }
  return create_app();
}

fs::path GtkWebViewHost::compute_asset_root() const {
  if (!options_.local_ui_root.empty()) return options_.local_ui_root.lexically_normal();
  std::error_code ec;
  fs::path base = options_.working_dir.empty() ? fs::current_path(ec) : options_.working_dir;
  return options_.asset_prefix.empty() ? base : base / options_.asset_prefix;
}

std::string GtkWebViewHost::make_application_id() const {
  if (options_.dev_mode && !options_.development_identity.empty()) return options_.development_identity;
  if (!options_.app_id.empty()) return options_.app_id;
  return "com.engine.webview";
}

bool GtkWebViewHost::create_app() {
  const std::string id = make_application_id();
  if (!g_get_prgname()) g_set_prgname(id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    engine_log()->error("[SaucerWebView] saucer app create failed: {}", "gtk_init_check: cannot open display");
    return false;
  }
  // Web storage: the development folder, else the user's data folder for this identity.
  const fs::path data_dir = storage_path_.empty() ? fs::path(g_get_user_data_dir()) / id : storage_path_ / "data";
  const fs::path cache_dir = storage_path_.empty() ? fs::path(g_get_user_cache_dir()) / id : storage_path_ / "cache";
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
                   cache_dir.c_str(), nullptr));
  auto app = std::make_unique<KitApp>();
  app->ui_thread = std::this_thread::get_id();
  app->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  if (!app->context) {
    engine_log()->error("[SaucerWebView] saucer app create failed: {}", "cannot create the web context");
    return false;
  }
  // The scheme must be known before any web view exists; secure and CORS-enabled so
  // that ES modules and fetch work between app:// documents.
  webkit_web_context_register_uri_scheme(
      app->context, "app",
      [](WebKitURISchemeRequest* request, gpointer self) {
        if (auto host = static_cast<std::weak_ptr<GtkWebViewHost*>*>(self)->lock()) (*host)->serve_request(request);
        else {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "host gone");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
        }
      },
      new std::weak_ptr<GtkWebViewHost*>(self_), [](gpointer p) { delete static_cast<std::weak_ptr<GtkWebViewHost*>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  if (app_ && registered_) {
    registry_remove(app_handle_);
    registered_ = false;
  }
  app_ = std::move(app);
  app_handle_ = app_.get();
  engine_log()->info("[SaucerWebView] saucer app created (thread_safe={})", app_->on_ui_thread());
  return true;
}

bool GtkWebViewHost::create_surface() {
  engine_log()->info("[SaucerWebView] create_surface: calling saucer::window::create ...");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    engine_log()->error("[SaucerWebView] saucer window create failed: {}", "gtk_window_new");
    return false;
  }
  window_ = GTK_WIDGET(g_object_ref(window));
  engine_log()->info("[SaucerWebView] saucer window created");
  if (app_handle_) {
    registry_add(app_handle_);
    registered_ = true;
  }

  const std::string& title = options_.title.empty() ? options_.app_name : options_.title;
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  const int width = options_.width < 1 ? 960 : options_.width;
  const int height = options_.height < 1 ? 640 : options_.height;
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  if (options_.restore_position && options_.has_restored_position) {
    gtk_window_move(GTK_WINDOW(window_), options_.restored_x, options_.restored_y);
    last_x_ = options_.restored_x;
    last_y_ = options_.restored_y;
    position_known_ = true;
    engine_log()->info("[SaucerWebView] restored window position: {},{}", last_x_, last_y_);
  }
  if (options_.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  if (options_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<GtkWebViewHost*>(self)->on_window_close() ? FALSE : TRUE;
                   }),
                   this);
  // The toolkit destroys a closed window: forget it and its web view.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWebViewHost*>(self)->release_surface(/*destroy_window=*/false);
                   }),
                   this);

  content_ = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->context, "user-content-manager", content_, nullptr));
  if (!view) {
    engine_log()->error("[SaucerWebView] saucer webview create failed: {}", "cannot create WebKitWebView");
    if (registered_) {
      registry_remove(app_handle_);
      registered_ = false;
    }
    return false;
  }
  web_view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(settings, options_.devtools);
  // A document restored from the page cache would come back with its bridge disposed and
  // no load to give it a new one: going back loads the document afresh instead.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (options_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view_, &clear);
  }
  engine_log()->info("[SaucerWebView] saucer webview created");
  // The window's only child: GTK keeps its bounds equal to the window's client area.
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);

  g_signal_connect(content_, "script-message-received::engine",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     static_cast<GtkWebViewHost*>(self)->on_page_message(result);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kPageHandler, kHostWorld);
  g_signal_connect(content_, "script-message-received::domReady",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     char* href = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     static_cast<GtkWebViewHost*>(self)->on_dom_ready(href ? href : "");
                     g_free(href);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_, kDomReadyHandler, kHostWorld);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     auto* host = static_cast<GtkWebViewHost*>(self);
                     if (event == WEBKIT_LOAD_STARTED) host->on_load_state_started();
                     else if (event == WEBKIT_LOAD_COMMITTED) host->on_load_committed(webkit_web_view_get_uri(v));
                     else if (event == WEBKIT_LOAD_FINISHED) host->on_load_finished();
                   }),
                   this);
  g_signal_connect(web_view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer self) -> gboolean {
                     return static_cast<GtkWebViewHost*>(self)->on_load_failed(error) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(web_view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<GtkWebViewHost*>(self)->on_web_process_terminated(reason);
                   }),
                   this);
  install_user_scripts();
  return true;
}

void GtkWebViewHost::flush_pending_surface_work() {
  for (const std::string& script : pending_init_scripts_) {
    inject(script);
    execute(guarded_script(script));
  }
  engine_log()->debug("[SaucerWebView] replayed {} init scripts", pending_init_scripts_.size());
  pending_init_scripts_.clear();
  for (auto& [message, taken] : pending_messages_)
    execute("window.__engine_handle_message(" + message + ");", std::move(taken));
  engine_log()->debug("[SaucerWebView] replayed {} page messages", pending_messages_.size());
  pending_messages_.clear();
  if (!pending_url_.empty()) {
    engine_log()->debug("[SaucerWebView] replayed the pending URL");
    const std::string url = std::move(pending_url_);
    pending_url_.clear();
    navigate(url);
  }
  if (show_pending_) {
    show_pending_ = false;
    show_window();
  }
}

// Drops the window and the web view (the window was destroyed, or the surface is being
// torn down). Everything later that needs them queues or does nothing.
void GtkWebViewHost::release_surface(bool destroy_window) {
  if (web_view_) {
    g_signal_handlers_disconnect_by_data(web_view_, this);
    // A page stuck in a script would keep its process busy for seconds after the host let go
    // of it (it notices the lost connection only between tasks): it ends with its window.
    webkit_web_view_terminate_web_process(web_view_);
    end_web_processes();
    g_object_unref(web_view_);
    web_view_ = nullptr;
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
    content_ = nullptr;
  }
  if (window_) {
    GtkWidget* window = window_;
    window_ = nullptr;
    g_signal_handlers_disconnect_by_data(window, this);
    if (destroy_window) gtk_widget_destroy(window);
    g_object_unref(window);
  }
}

// ---- document gate and scripts ----

bool GtkWebViewHost::document_allowed(const char* url) {
  if (is_app_document(url)) return true;
  const std::string origin = url_origin(url);
  std::lock_guard<std::mutex> lock(config_mutex_);
  return !origin.empty() && allowed_origins_.count(origin) > 0;
}

// Init scripts run only in app documents and documents of an allowed origin. The check
// runs first in the document, before any page script could interfere; in any other
// document the script stops there.
std::string GtkWebViewHost::guarded_script(const std::string& script) {
  std::string origins = "[";
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    for (const std::string& origin : allowed_origins_) origins += (origins.size() > 1 ? "," : "") + json_string(origin);
  }
  origins += "]";
  return "if(location.protocol!=='app:'&&" + origins +
         ".indexOf(location.protocol+'//'+location.host)<0)throw new Error('init script not for this origin');\n" +
         script;
}

void GtkWebViewHost::install_user_scripts() {
  if (!content_) return;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    scripts_stale_ = false;
  }
  webkit_user_content_manager_remove_all_scripts(content_);
  WebKitUserScript* probe =
      webkit_user_script_new_for_world(kDomReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHostWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, probe);
  webkit_user_script_unref(probe);
  const std::string channel = guarded_script(page_channel_);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHostWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(relay);
  for (const std::string& script : init_scripts_) {
    const std::string text = guarded_script(script);
    WebKitUserScript* user = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user);
    webkit_user_script_unref(user);
  }
}

void GtkWebViewHost::inject(const std::string& script) {
  init_scripts_.push_back(script);
  install_user_scripts();
}

// Runs `script` in the page's top document. `done` runs once the page has run it, or at once
// when it is not run at all.
void GtkWebViewHost::execute(const std::string& script, std::function<void()> done) {
  if (!web_view_ || !document_allowed(webkit_web_view_get_uri(web_view_))) {
    if (done) done();
    return;
  }
  if (!done) {
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(
      web_view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> callback(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);  // a script that threw, or a document that went away: run all the same
        (*callback)();
      },
      new std::function<void()>(std::move(done)));
}

void GtkWebViewHost::execute_in_host_world(const std::string& script) {
  if (!web_view_ || !document_allowed(webkit_web_view_get_uri(web_view_))) return;
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, kHostWorld, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebViewHost::add_init_script(const std::string& script) {
  if (!web_view_) {
    pending_init_scripts_.push_back(script);
    return;
  }
  inject(script);
  // The document already there gets the channel's end first, so that the port the script
  // may hand over finds it.
  execute_in_host_world(guarded_script(page_channel_));
  execute(guarded_script(script));
}

void GtkWebViewHost::post_message(const std::string& message, std::function<void()> taken) {
  if (!web_view_) {
    pending_messages_.emplace_back(message, std::move(taken));
    return;
  }
  execute("window.__engine_handle_message(" + message + ");", std::move(taken));
}

// Navigation belongs to the UI thread; a call from elsewhere is carried there.
void GtkWebViewHost::navigate(const std::string& url) {
  if (!on_ui_thread()) {
    post_task(self_, [url](GtkWebViewHost* host) { host->navigate(url); });
    return;
  }
  if (!web_view_) {
    pending_url_ = url;
    return;
  }
  bool stale;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    stale = scripts_stale_;
  }
  if (stale) install_user_scripts();
  webkit_web_view_load_uri(web_view_, url.c_str());
}

// ---- the app scheme ----

void GtkWebViewHost::serve_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AppSchemeConfig config;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config.asset_root = asset_root_;
    config.use_local_root = use_local_root_;
  }
  config.vfs_prefix = vfs_prefix_;
  config.dev_mode = options_.dev_mode;
  auto response = std::make_unique<AppResponse>(serve_app_request(uri ? uri : "", config));

  GBytes* bytes = nullptr;
  if (response->source == AppResponse::Source::vfs) {
    bytes = g_bytes_new_static(response->view.data, response->view.size);
  } else {
    auto* owned = new std::vector<uint8_t>(std::move(response->owned));
    bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                       [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);
  const int status = response->status;
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(status),
                                        status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Not Found");
  // A refusal still names the origin rule so that a page's fetch sees its status.
  const auto headers = status == 200 ? response->headers : response_headers(false);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  // The header set replaces everything, the content type included.
  if (!response->mime.empty()) soup_message_headers_replace(soup_headers, "Content-Type", response->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, soup_headers);
  if (!response->mime.empty()) webkit_uri_scheme_response_set_content_type(answer, response->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

// ---- page events ----

void GtkWebViewHost::on_page_message(WebKitJavascriptResult* result) {
  const char* url = web_view_ ? webkit_web_view_get_uri(web_view_) : nullptr;
  if (!document_allowed(url)) {
    engine_log()->warn("[SaucerWebView] page message dropped: document origin {} is not served",
                       log_text(url_origin(url).empty() ? std::string("(none)") : url_origin(url)));
    return;
  }
  if (!message_handler_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  message_handler_(message);
}

// A load that starts may still be dropped before it replaces the shown document, so the
// bridge is left alone here; the watchdog starts counting, since a server that never
// answers must still be noticed.
void GtkWebViewHost::on_load_state_started() {
  RendererStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    committed_since_start_ = false;
    if (!tracking_ || on_reconnect_page_) return;
    status_.state = RendererState::loading;
    load_deadline_ = now_ns() + kDomReadyDeadlineMs * kMsNs;
    copy = status_;
  }
  notify_status_listener(copy);
}

// The new document replaces the shown one: only now is the old document's bridge gone.
void GtkWebViewHost::on_load_committed(const char* url) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    committed_since_start_ = true;
    shown_document_ready_ = false;
    if (!std::exchange(crash_reload_pending_, false)) crash_reloads_ = 0;
  }
  if (load_started_handler_) load_started_handler_();
  on_navigated(url);
}

// A load that ended without committing was dropped by the engine (no content, a download,
// a navigation it refused); the document on screen stays, and when it had reached DOM
// ready it is ready still. A failed load has already put up the reconnect page.
void GtkWebViewHost::on_load_finished() {
  RendererStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (committed_since_start_ || !shown_document_ready_ || !tracking_ || on_reconnect_page_ ||
        status_.state != RendererState::loading)
      return;
    status_.state = RendererState::ready;
    copy = status_;
  }
  engine_log()->info("[SaucerWebView] load ended without a new document; the shown page stays");
  notify_status_listener(copy);
}

void GtkWebViewHost::on_navigated(const char* url) {
  const std::string text = url ? url : "";
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (on_reconnect_page_) return;
  }
  bool use_local;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    use_local = use_local_root_;
  }
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (!tracking_) return;
  const RendererMode mode = classify_renderer_url(text, use_local);
  status_.mode = target_.mode = mode;
  status_.url = target_.url = text;
}

// WebKit's stand-in for an error document: a failed main-frame load. A load cancelled by
// the next navigation is no failure.
bool GtkWebViewHost::on_load_failed(GError* error) {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return false;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!tracking_ || on_reconnect_page_) return false;
  }
  engine_log()->warn("[SaucerWebView] page load failed: {}", log_text(error ? error->message : ""));
  report_renderer_failure("renderer_load_failed", "embedded browser displayed an error document");
  return true;
}

// The page's process died (killed, crashed, out of memory) and took the document with it:
// the window would stay blank. The page is loaded again, as any reload: the bridge forgets
// the old document at the commit and greets the new one at its DOM ready.
void GtkWebViewHost::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || closing_ || !web_view_) return;  // we ended it
  const char* how = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  RendererStatus copy;
  bool reload = false;
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    reload = crash_reloads_ < kMaxCrashReloads;
    if (reload) {
      count = ++crash_reloads_;
      crash_reload_pending_ = true;
      committed_since_start_ = false;
      shown_document_ready_ = false;
      if (tracking_ && !on_reconnect_page_) {
        status_.state = RendererState::loading;
        ++status_.navigation_id;
        ++status_.load_attempts;
        load_deadline_ = now_ns() + kDomReadyDeadlineMs * kMsNs;
      }
    } else {
      count = crash_reloads_;
      status_.state = RendererState::failed;
      status_.error_code = "renderer_process_failed";
      status_.error_message = "the web process ended again after every reload";
    }
    copy = status_;
  }
  if (reload) {
    engine_log()->error("[SaucerWebView] web process {}; reloading the page ({} of {} in a row)", how, count,
                        kMaxCrashReloads);
  } else {
    engine_log()->error("[SaucerWebView] web process {} after {} reloads in a row; the page is not reloaded again",
                        how, count);
  }
  notify_status_listener(copy);
  if (reload) webkit_web_view_reload(web_view_);
}

void GtkWebViewHost::on_dom_ready(const std::string& href) {
  bool reconnect;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    reconnect = on_reconnect_page_;
  }
  if (reconnect) {
    show_window();
    return;
  }
  // The reconnect page's own DOM-ready can arrive after a retry has already left it: it
  // says nothing about the target.
  if (is_reconnect_page_url(href)) return;
  mark_renderer_ready();
  if (dom_ready_handler_) dom_ready_handler_();
}

void GtkWebViewHost::mark_renderer_ready() {
  RendererStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!tracking_ || on_reconnect_page_) return;
    shown_document_ready_ = true;
    retries_ = 0;
    status_.state = RendererState::ready;
    status_.error_code.clear();
    status_.error_message.clear();
    status_.attempt = 0;
    copy = status_;
  }
  notify_status_listener(copy);
}

// ---- renderer targets and the watchdog ----

void GtkWebViewHost::load_url(const std::string& url) {
  RendererTarget target;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    target.mode = classify_renderer_url(url, use_local_root_);
    target.local_root = use_local_root_ ? asset_root_ : fs::path();
    target.ui_generation = options_.ui_generation;
    target.verified = use_local_root_;
  }
  target.url = url;
  const RendererLoadResult result = apply_renderer_target(target);
  if (!result.ok)
    engine_log()->error("[SaucerWebView] initial renderer load rejected: {} ({})", result.error_code,
                        result.error_message);
}

RendererLoadResult GtkWebViewHost::apply_renderer_target(const RendererTarget& in) {
  RendererTarget target = in;
  if (target.url.empty() && target.mode == RendererMode::local) target.url = "app://index.html";
  const PolicyVerdict verdict = check_renderer_policy(target);
  RendererLoadResult result;
  if (!verdict.ok) {
    result.error_code = verdict.error_code;
    result.error_message = verdict.error_message;
    return result;
  }
  if (target.mode == RendererMode::local) target.local_root = target.local_root.lexically_normal();

  RendererStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    target_ = target;
    tracking_ = true;
    on_reconnect_page_ = false;
    // A new target has to reach DOM ready itself, even when its load is dropped.
    shown_document_ready_ = false;
    retries_ = 0;
    status_.state = RendererState::loading;
    status_.mode = target.mode;
    status_.url = target.url;
    status_.error_code.clear();
    status_.error_message.clear();
    status_.ui_generation = target.ui_generation;
    ++status_.navigation_id;
    ++status_.load_attempts;
    load_deadline_ = now_ns() + kDomReadyDeadlineMs * kMsNs;
    copy = status_;
  }
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (target.mode == RendererMode::local) {
      asset_root_ = target.local_root;
      use_local_root_ = true;
      options_.local_ui_root = target.local_root;
      options_.ui_generation = target.ui_generation;
    }
    // The host chose this server: its documents get the init scripts and the channel.
    if (target.mode == RendererMode::network) {
      if (allowed_origins_.insert(url_origin(target.url.c_str())).second) scripts_stale_ = true;
    }
  }
  notify_status_listener(copy);
  if (!target.url.empty()) navigate(target.url);
  result.ok = true;
  result.navigation_id = copy.navigation_id;
  result.ui_generation = copy.ui_generation;
  return result;
}

void GtkWebViewHost::set_status_listener(std::function<void(const RendererStatus&)> listener) {
  RendererStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_listener_ = listener;
    copy = status_;
  }
  if (listener) {
    try {
      listener(copy);
    } catch (...) {
    }
  }
}

void GtkWebViewHost::notify_status_listener(const RendererStatus& status) {
  std::function<void(const RendererStatus&)> listener;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    listener = status_listener_;
  }
  if (!listener) return;
  try {
    listener(status);
  } catch (...) {
  }
}

void GtkWebViewHost::report_renderer_failure(const char* code, const char* message) {
  RendererStatus copy;
  std::string page;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!tracking_ || on_reconnect_page_) return;
    status_.error_code = code;
    status_.error_message = message;
    if (retries_ < kMaxRendererRetries) {
      const uint32_t delay = renderer_retry_delay_ms(retries_);
      ++retries_;
      status_.attempt = retries_;
      status_.state = RendererState::reconnecting;
      retry_deadline_ = now_ns() + int64_t{delay} * kMsNs;
    } else {
      status_.state = RendererState::failed;
    }
    on_reconnect_page_ = true;
    copy = status_;
    page = make_reconnect_page_url(message);
  }
  notify_status_listener(copy);
  engine_log()->warn("[SaucerWebView] renderer failure {} (attempt {})", code, copy.attempt);
  navigate(page);
  show_window();
}

void GtkWebViewHost::poll() {
  const int64_t now = now_ns();
  bool timed_out = false;
  bool retry = false;
  RendererStatus copy;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (status_.state == RendererState::loading) {
      timed_out = !on_reconnect_page_ && now >= load_deadline_;
    } else if (status_.state == RendererState::reconnecting && tracking_ && now >= retry_deadline_) {
      url = target_.url;
      on_reconnect_page_ = false;
      status_.state = RendererState::loading;
      ++status_.navigation_id;
      ++status_.load_attempts;
      load_deadline_ = now + kDomReadyDeadlineMs * kMsNs;
      copy = status_;
      retry = true;
    }
  }
  if (timed_out) {
    report_renderer_failure("renderer_load_timeout", "renderer did not reach DOM ready before deadline");
  } else if (retry) {
    notify_status_listener(copy);
    navigate(url);
  }

  if (window_shown_ && now >= next_position_sample_) {
    next_position_sample_ = now + 250 * kMsNs;
    if (window_) remember_position();
  }
}

// ---- window ----

void GtkWebViewHost::show_window() {
  if (window_shown_) return;
  if (!window_) {
    show_pending_ = true;
    return;
  }
  gtk_widget_show(window_);
  window_shown_ = true;
  engine_log()->info("[SaucerWebView] window shown");
}

void GtkWebViewHost::remember_position() {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  last_x_ = x;
  last_y_ = y;
  position_known_ = true;
}

bool GtkWebViewHost::on_window_close() {
  if (closing_.exchange(true)) return true;
  if (window_) remember_position();
  int n = 0;
  if (registered_) {
    n = registry_remove(app_handle_);
    registered_ = false;
  }
  if (window_closed_handler_) window_closed_handler_(n < 1);
  return true;
}

bool GtkWebViewHost::get_window_position(int* x, int* y) {
  if (window_ && !quit_requested_.load()) {
    int wx = 0, wy = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &wx, &wy);
    if (x) *x = wx;
    if (y) *y = wy;
    return true;
  }
  if (!position_known_) return false;
  if (x) *x = last_x_;
  if (y) *y = last_y_;
  return true;
}

// ---- loop ----

bool GtkWebViewHost::run_loop(std::function<bool(float)> tick) {
  if (!app_) return false;
  engine_log()->info("[SaucerWebView] run_loop start (thread_safe={})", app_->on_ui_thread());
  auto running = std::make_shared<std::atomic<bool>>(true);
  running_ = running;
  std::thread ticker;
  if (tick)
    ticker = plim::start_thread([self = std::weak_ptr<GtkWebViewHost*>(self_), running,
                                 tick = std::make_shared<std::function<bool(float)>>(std::move(tick))] {
      ticker_main(self, running, tick);
    });
  post_task(self_, [](GtkWebViewHost* host) {
    engine_log()->info("[SaucerWebView] creating surface from posted task (loop is pumping)");
    if (host->create_surface()) {
      host->flush_pending_surface_work();
    } else {
      engine_log()->error("[SaucerWebView] surface creation failed");
      host->surface_failed_ = true;
      host->app_->quit();
    }
  });
  const int code = app_->run();
  running->store(false);
  if (ticker.joinable()) ticker.join();
  engine_log()->info("[SaucerWebView] saucer run exited: {}", code);
  return code == 0 && !surface_failed_;
}

void GtkWebViewHost::ticker_main(std::weak_ptr<GtkWebViewHost*> self, std::shared_ptr<std::atomic<bool>> running,
                                 std::shared_ptr<std::function<bool(float)>> tick) {
  auto prev = Clock::now();
  while (running->load()) {
    const auto now = Clock::now();
    const float dt = std::chrono::duration<float>(now - prev).count();
    post_task(self, [running, tick, dt](GtkWebViewHost* host) { host->run_posted_tick(running, tick, dt); });
    const auto deadline = Clock::now() + std::chrono::milliseconds(16);
    while (running->load() && Clock::now() < deadline) std::this_thread::sleep_until(deadline);
    prev = now;
  }
}

void GtkWebViewHost::run_posted_tick(const std::shared_ptr<std::atomic<bool>>& running,
                                     const std::shared_ptr<std::function<bool(float)>>& tick, float dt) {
  if (!running->load()) return;
  const bool keep = (*tick)(dt);
  if (!keep || quit_requested_.load()) {
    running->store(false);
    if (app_) app_->quit();
  }
}

void GtkWebViewHost::quit() {
  if (!app_) return;
  quit_requested_.store(true);
  if (app_->on_ui_thread()) {
    app_->quit();
  } else {
    post_task(self_, [](GtkWebViewHost* host) {
      if (host->app_) host->app_->quit();
    });
  }
}

void GtkWebViewHost::destroy_surface() {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_listener_ = nullptr;
    tracking_ = false;
  }
  if (app_) app_->quit();
  if (registered_) {
    registry_remove(app_handle_);
    registered_ = false;
  }
  release_surface();
  app_.reset();
  app_handle_ = nullptr;
  load_started_handler_ = nullptr;
}

}  // namespace

}  // namespace core::webview::backend

namespace core::webview {

std::unique_ptr<IWebViewHost> create_web_view_host() { return std::make_unique<backend::GtkWebViewHost>(); }

namespace {

// The kernel keeps the first 15 bytes of a program's name.
constexpr std::string_view kWebProcessName = "WebKitWebProces";
constexpr int kWebProcessEndWaitMs = 1000;

// Whether the process is a live child of this one named `name`, from /proc/<pid>/stat.
bool is_live_child(pid_t pid, std::string_view name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view stat(text, static_cast<size_t>(n));
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close + 4 >= stat.size()) return false;
  if (stat.substr(open + 1, close - open - 1) != name) return false;
  const char state = stat[close + 2];
  const auto parent = static_cast<pid_t>(std::strtol(stat.data() + close + 4, nullptr, 10));
  return parent == ::getpid() && state != 'Z';
}

bool send_signal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

}  // namespace

// Each web process is held by a descriptor of its own before it is checked and signalled:
// should it end and its number go to another process meanwhile, the signal cannot reach
// that one. Ended means gone or a zombie (the toolkit's child watch reaps it in its own
// time); the wait sleeps in poll until each has ended, or the second is over.
void end_web_processes() {
  std::vector<int> held;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
      if (pid <= 0 || !is_live_child(pid, kWebProcessName)) continue;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      // Checked again with the descriptor held: a process that is still alive now is the
      // one just seen, since a child's number is not given out again before it is reaped.
      if (is_live_child(pid, kWebProcessName) && send_signal(pidfd, 0) && send_signal(pidfd, SIGKILL)) {
        held.push_back(pidfd);
      } else {
        ::close(pidfd);
      }
    }
    ::closedir(proc);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWebProcessEndWaitMs);
  std::vector<pollfd> waiting;
  for (const int fd : held) waiting.push_back({fd, POLLIN, 0});
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
  for (const int fd : held) ::close(fd);
}

}  // namespace core::webview
