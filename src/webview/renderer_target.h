#pragma once

// The rules that decide which targets the web view may show, and the page shown while a
// failed load waits for its retry. Pure functions, no toolkit.

#include <cstdint>
#include <string>

#include "webview/web_view_host.h"

namespace core::webview {

inline constexpr uint32_t kMaxRendererRetries = 5;
inline constexpr uint32_t kRetryBaseMs = 250;
inline constexpr uint32_t kRetryCapMs = 4000;
inline constexpr int64_t kDomReadyDeadlineMs = 8000;
// Reloads after the web process died, in a row (with no other load of the page between
// them); a page that takes its process down every time stays down after that many.
inline constexpr uint32_t kMaxCrashReloads = 3;

// Exact, case-sensitive prefix test: "http://"/"https://" network; "app://" local when a
// verified local root is in use, else packaged; anything else builtin.
RendererMode classify_renderer_url(const std::string& url, bool use_local_root);

struct PolicyVerdict {
  bool ok = false;
  std::string error_code;
  std::string error_message;
};

// Checks a target (its empty-URL default already applied).
PolicyVerdict check_renderer_policy(const RendererTarget& target);

// Delay before retry number retries + 1: 250 ms doubled per earlier retry, at most 4000.
uint32_t renderer_retry_delay_ms(uint32_t retries);

// A data: URL of the reconnect page that shows `message`.
std::string make_reconnect_page_url(const std::string& message);
// Whether `url` is a page that make_reconnect_page_url made.
bool is_reconnect_page_url(const std::string& url);

}  // namespace core::webview
