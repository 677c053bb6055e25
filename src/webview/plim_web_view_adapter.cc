/*
 * Offers a page invoke to the platform services first and to the script dispatch second, and maps
 * command names to permissions. The platform gets a normalised copy of the payload, the script the
 * original text. handle_invoke answers true once a route has taken the invoke, and that route
 * reports through the completion.
 */
#include "webview/plim_web_view_adapter.h"

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "script/plim_script_dispatch.h"
#include "webview/frontend.h"

namespace plim {

using core::bridge::InvokeResult;

// The prefixes include the dot: "fs.read" needs "fs:*", while "fsx" needs nothing. The dialog
// command is matched by its whole name, so it has to be tested apart from the prefixes.
std::string permission_for_command(const std::string& name) {
  if (name == "dialog.openDirectory") return "window:*";
  static constexpr std::pair<const char*, const char*> kPrefixes[] = {
      {"fs.", "fs:*"}, {"net.", "net:*"}, {"shell.", "shell:*"}, {"window.", "window:*"}};
  for (const auto& [prefix, permission] : kPrefixes)
    if (name.starts_with(prefix)) return permission;
  return {};
}

namespace {

// Platform commands see the payload as compact JSON; an empty or malformed payload is an
// empty object to them.
std::string platform_payload(const std::string& text) {
  if (text.empty()) return "{}";
  try {
    return parse_bounded_json(text).dump();
  } catch (const nlohmann::json::exception& e) {
    engine_log()->warn("[PlimWebViewAdapter] invalid payload JSON: {}", log_text(e.what()));
    return "{}";
  }
}

}  // namespace

bool PlimWebViewAdapter::handle_invoke(const core::bridge::InvokeRequest& request,
                                       core::webview::bridge::InvokeCompletion completion) {
  if (!completion) return false;
  if (platform_services_) {
    const std::string payload = platform_payload(request.payload);
    // completion is passed without std::move because the routes below still need it when this one
    // declines.
    if (platform_services_->handle_async_command_text(request.name, payload, completion)) return true;
    std::string result;
    std::string error;
    if (platform_services_->handle_command_text(request.name, payload, &result, &error)) {
      // The result is JSON text, and an empty string is not valid JSON, so a command without a
      // result answers null.
      completion(InvokeResult::success(result.empty() ? "null" : std::move(result)));
      return true;
    }
  }
  if (!script_dispatch_) return false;
  script_dispatch_->invoke(
      request.id, request.name, request.payload,
      [completion = std::move(completion)](PlimScriptResult result) {
        completion(result.ok ? InvokeResult::success(std::move(result.result))
                             : InvokeResult::failure(std::move(result.code), std::move(result.message)));
      },
      0);
  return true;
}

void PlimWebViewAdapter::handle_event(const std::string& name, const std::string& payload) {
  if (script_dispatch_) script_dispatch_->send_event(name, payload);
}

}  // namespace plim
