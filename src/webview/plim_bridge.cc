/*
 * Makes a WebViewBridge and its adapter from the pointers set beforehand, then forwards calls to
 * that bridge. init publishes the pair under the mutex before it adds the protocol identity, the
 * permission check and the event route. The forwarding calls take their own reference through
 * current(), so a shutdown on another thread cannot destroy the bridge in the middle of a call.
 */
#include "webview/plim_bridge.h"

#include "common/plim_manifest.h"
#include "diagnostics/engine_logger.h"
#include "script/plim_script_dispatch.h"
#include "webview/bridge/web_view_bridge.h"
#include "webview/plim_web_view_adapter.h"

namespace plim {

using core::webview::bridge::WebViewBridge;

PlimBridge::PlimBridge() = default;

PlimBridge::~PlimBridge() {
  // The bridge's destructor shuts it down; it must go before the adapter it points to.
  web_bridge_.reset();
  adapter_.reset();
}

// The lock covers just the copy. The returned reference keeps the bridge alive, so callers run
// bridge code without holding mutex_.
std::shared_ptr<WebViewBridge> PlimBridge::current() const {
  std::lock_guard lock(mutex_);
  return web_bridge_;
}

bool PlimBridge::init() {
  if (!host_) {
    engine_log()->error("[PlimBridge] WebView not ready");
    return false;
  }
  auto adapter = std::make_shared<PlimWebViewAdapter>(script_dispatch_, platform_services_);
  auto web_bridge = std::make_shared<WebViewBridge>();
  web_bridge->set_host(host_);
  web_bridge->set_adapter(adapter.get());
  {
    std::shared_ptr<WebViewBridge> earlier;
    std::shared_ptr<PlimWebViewAdapter> earlier_adapter;
    {
      // The old pair moves into locals, so the earlier bridge's shutdown runs after the lock is
      // released.
      std::lock_guard lock(mutex_);
      earlier = std::exchange(web_bridge_, web_bridge);
      earlier_adapter = std::exchange(adapter_, adapter);
    }
    if (earlier) earlier->shutdown();
  }
  if (!script_dispatch_ || !script_dispatch_->is_endpoint_ready()) {
    engine_log()->error("[PlimBridge] script dispatch has no running endpoint");
    return false;
  }
  web_bridge->set_protocol_context(script_dispatch_->instance_name(), script_dispatch_->endpoint_generation());

  const PlimManifest* manifest = manifest_;
  // Captures the pointer, not the contents, so the manifest must outlive the bridge. "fs.read"
  // needs "fs:*" granted; "timer.start" maps to no permission and passes.
  web_bridge->set_permission_checker([manifest](const std::string& name) {
    if (!manifest) return true;
    const std::string permission = permission_for_command(name);
    return permission.empty() || permission_granted(*manifest, permission);
  });

  // The dispatch has already matched the event's instance and generation.
  script_dispatch_->set_event_handler(
      [sink = web_bridge->make_event_sink()](PlimScriptEvent event) { sink(event.name, event.payload); });
  return web_bridge->init("Plim");
}

void PlimBridge::emit(const std::string& name, const std::string& payload) {
  if (auto bridge = current()) bridge->make_event_sink()(name, payload);
}

void PlimBridge::pump_inbound() {
  if (auto bridge = current()) bridge->drain_inbound();
}

void PlimBridge::pump_outbound() {
  if (auto bridge = current()) bridge->flush_outbound();
}

void PlimBridge::notify_script_ready() {
  if (auto bridge = current()) bridge->notify_script_ready();
}

void PlimBridge::reset_document() {
  if (auto bridge = current()) bridge->reset_document();
}

bool PlimBridge::is_script_ready() const {
  auto bridge = current();
  return bridge && bridge->is_script_ready();
}

void PlimBridge::shutdown() {
  // Cleared first, so that script events are no longer routed into a bridge about to shut down.
  if (script_dispatch_) script_dispatch_->set_event_handler({});
  std::shared_ptr<WebViewBridge> bridge;
  std::shared_ptr<PlimWebViewAdapter> adapter;
  {
    // Moving the pointers out leaves both members null: current() then answers null, and a second
    // shutdown finds no bridge to end.
    std::lock_guard lock(mutex_);
    bridge = std::move(web_bridge_);
    adapter = std::move(adapter_);
  }
  if (bridge) bridge->shutdown();
  bridge.reset();  // before the adapter it points to
}

}  // namespace plim
