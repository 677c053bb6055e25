#pragma once

#include <string>

#include "webview/bridge/web_view_bridge.h"

namespace plim {

class IPlatformServices;
class PlimScriptDispatch;

// The permission a page command needs, from its name: "window:*" for "dialog.openDirectory"
// and "window." names, "fs:*", "net:*" and "shell:*" for their prefixes; empty (no
// permission needed) for every other name.
std::string permission_for_command(const std::string& name);

// Where the page bridge sends accepted invokes and page events: the built-in platform
// commands first, then the script world. Neither collaborator is owned; either may be null.
class PlimWebViewAdapter final : public core::webview::bridge::IScriptBridgeAdapter {
 public:
  PlimWebViewAdapter(PlimScriptDispatch* script_dispatch, IPlatformServices* platform_services)
      : script_dispatch_(script_dispatch), platform_services_(platform_services) {}

  // Logic thread. Asynchronous platform commands complete on the UI thread, everything else
  // on the logic thread. An exception from a platform command leaves this call.
  bool handle_invoke(const core::bridge::InvokeRequest& request,
                     core::webview::bridge::InvokeCompletion completion) override;
  void handle_event(const std::string& name, const std::string& payload) override;
  bool allows_inline_dispatch() override { return false; }

 private:
  PlimScriptDispatch* const script_dispatch_;
  IPlatformServices* const platform_services_;
};

}  // namespace plim
