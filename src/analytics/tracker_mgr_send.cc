// How a batch of events leaves the process: the request TrackerMgr::send builds and
// queues, and the reading of the answer on the HTTP client's loop thread.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "analytics/tracker_mgr.h"
#include "common/bounded_json.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace {

using nlohmann::json;

constexpr int kRequestTimeoutSeconds = 5;
// Of a collector's answer only the status counts, and in validation mode one small JSON
// object: the body is kept up to this many bytes there and not at all otherwise, so that no
// collector can make the process hold what it sends. A longer body is no validation answer.
constexpr size_t kMaxValidationAnswerBytes = 64 * 1024;

bool valid_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  if (host.empty()) return false;
  for (const char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int value = std::atoi(std::string(port).c_str());
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string TrackerMgr::collectionOrigin() {
  const char* setting = std::getenv(kCollectorVariable);
  std::string_view value = setting ? setting : "";
  if (!value.empty()) {
    // A port follows the last colon, unless that colon lies inside an IPv6 address.
    const size_t colon = value.rfind(':');
    const bool has_port = colon != std::string_view::npos && value.find(']', colon) == std::string_view::npos &&
                          (value.front() == '[' || value.find(':') == colon);
    const std::string_view host = has_port ? value.substr(0, colon) : value;
    if (valid_host(host) && (!has_port || valid_port(value.substr(colon + 1)))) return "https://" + std::string(value);
    engine_log()->warn("[Tracker] {} is not a host or host:port; reports go to the public collector.",
                       kCollectorVariable);
  }
  return std::string("https://") + kDefaultCollector;
}

std::string TrackerMgr::percentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

HttpRequestPtr TrackerMgr::buildRequest(const json& events, int64_t engagementMs) const {
  // Both values come from the script: encoded, so "&", blanks or line breaks in them
  // cannot add query members or split the request line.
  const std::string url = origin + (debug ? "/debug/mp/collect" : "/mp/collect") +
                          "?measurement_id=" + percentEncode(measurementId) +
                          "&api_secret=" + percentEncode(apiSecret);
  json prepared = json::array();
  bool attached = false;
  for (const json& input : events) {
    json event = input;
    json params = event.contains("params") ? event["params"] : json::object();
    params.erase("engagement_time_msec");
    params["session_id"] = std::to_string(sessionId);
    if (debugMode) params["debug_mode"] = 1;
    if (engagementMs > 0 && !attached) {
      params["engagement_time_msec"] = engagementMs;
      attached = true;
    }
    event["params"] = std::move(params);
    if (debugMode) {
      engine_log()->info("[Tracker] debug event={} engagement_ms={}", log_text(event.value("name", std::string())),
                         event["params"].value("engagement_time_msec", int64_t{0}));
    }
    prepared.push_back(std::move(event));
  }
  json body = {{"client_id", clientId}, {"events", std::move(prepared)}};
  if (debug) body["validation_behavior"] = "ENFORCE_RECOMMENDATIONS";
  if (!userProperties.empty()) body["user_properties"] = userProperties;

  auto request = std::make_shared<HttpRequest>();
  request->method = HTTP_POST_METHOD;
  request->url = url;
  request->headers["Content-Type"] = "application/json";
  request->headers["User-Agent"] = userAgent;
  request->body = body.dump();
  request->timeout = kRequestTimeoutSeconds;
  // While this hook is set the client hands body bytes to it instead of keeping them. One
  // byte past the cap is kept to tell an answer that reached it from one that went beyond.
  request->http_cb = [keep = debug](HttpMessage* answer, http_parser_state state, const char* data, size_t len) {
    if (!keep || state != HP_BODY || answer->body.size() > kMaxValidationAnswerBytes) return;
    answer->body.append(data, std::min(len, kMaxValidationAnswerBytes + 1 - answer->body.size()));
  };
  return request;
}

void TrackerMgr::send(const json& events, int64_t engagementMs, ResultCallback onResult) {
  // Building errors (wrong JSON types, invalid UTF-8) leave before anything is queued.
  HttpRequestPtr request = buildRequest(events, engagementMs);
  const bool debug_flag = debug;
  int result = 0;
  try {
    result = http_client_send_async(httpClient, request, [onResult, debug_flag](const HttpResponsePtr& response) {
      deliver(response, debug_flag, onResult);
    });
  } catch (const std::exception&) {
    engine_log()->error("[Tracker] Exception while queuing request.");
    if (onResult) onResult(false);
    return;
  } catch (...) {
    engine_log()->error("[Tracker] Unknown exception in send");
    if (onResult) onResult(false);
    return;
  }
  // A refused request never reaches its handler: answer it here as one that got no
  // response, so a first-open report does not stay "in flight" for the rest of the run.
  if (result != 0) deliver(nullptr, debug_flag, onResult);
}

void TrackerMgr::deliver(const HttpResponsePtr& response, bool debug, const ResultCallback& onResult) {
  const int status = response ? response->status_code : 0;
  const bool success = status >= 200 && status <= 299;
  if (debug) {
    bool passed = false;
    if (success && response->body.size() <= kMaxValidationAnswerBytes) {
      const json answer = parse_bounded_json(response->body, false);
      if (answer.is_object()) {
        const auto messages = answer.find("validationMessages");
        passed = messages != answer.end() && messages->is_array() && messages->empty();
      }
    }
    if (passed) {
      engine_log()->info("[Tracker] Validation passed.");
    } else {
      engine_log()->warn("[Tracker] Validation failed (HTTP {}).", status);
    }
  } else if (success) {
    engine_log()->info("[Tracker] delivered (HTTP {}).", status);
  } else {
    engine_log()->warn("[Tracker] send failed (HTTP {}).", status);
  }
  if (onResult) onResult(success && !debug);
}
