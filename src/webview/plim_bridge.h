#pragma once

#include <memory>
#include <mutex>
#include <string>

struct PlimManifest;

namespace core::webview {
class IWebViewHost;
namespace bridge {
class WebViewBridge;
}
}  // namespace core::webview

namespace plim {

class IPlatformServices;
class PlimScriptDispatch;
class PlimWebViewAdapter;

// Joins the page bridge to the application: makes the bridge and its script adapter, gives
// the bridge its protocol identity and the manifest's permission check, and routes the
// script world's events into the page. Owned by the front end; nothing else is owned.
class PlimBridge {
 public:
  PlimBridge();
  ~PlimBridge();
  PlimBridge(const PlimBridge&) = delete;
  PlimBridge& operator=(const PlimBridge&) = delete;

  void set_manifest(const PlimManifest* manifest) { manifest_ = manifest; }
  void set_host(core::webview::IWebViewHost* host) { host_ = host; }
  void set_platform_services(IPlatformServices* services) { platform_services_ = services; }
  void set_script_dispatch(PlimScriptDispatch* dispatch) { script_dispatch_ = dispatch; }

  // Main thread, once the host exists and the script endpoint runs.
  bool init();

  // Each does nothing (or answers false) before init and after shutdown.
  void emit(const std::string& name, const std::string& payload);
  void pump_inbound();         // logic thread
  void pump_outbound();        // UI thread
  void notify_script_ready();  // UI thread, DOM ready
  void reset_document();       // UI thread, a new document committed
  bool is_script_ready() const;

  // Main thread, after the logic thread has ended.
  void shutdown();

 private:
  // The web bridge as it is now; the logic thread pumps while the main thread makes it.
  std::shared_ptr<core::webview::bridge::WebViewBridge> current() const;

  const PlimManifest* manifest_ = nullptr;
  core::webview::IWebViewHost* host_ = nullptr;
  IPlatformServices* platform_services_ = nullptr;
  PlimScriptDispatch* script_dispatch_ = nullptr;
  mutable std::mutex mutex_;  // guards the two pointers below, not the objects
  std::shared_ptr<PlimWebViewAdapter> adapter_;
  std::shared_ptr<core::webview::bridge::WebViewBridge> web_bridge_;
};

}  // namespace plim
