#include "webview/renderer_target.h"

#include <algorithm>
#include <system_error>

namespace core::webview {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool is_network_url(const std::string& url) { return starts_with(url, "http://") || starts_with(url, "https://"); }

PolicyVerdict reject(const char* code, const char* message) { return {false, code, message}; }

}  // namespace

RendererMode classify_renderer_url(const std::string& url, bool use_local_root) {
  if (is_network_url(url)) return RendererMode::network;
  if (starts_with(url, "app://")) return use_local_root ? RendererMode::local : RendererMode::packaged;
  return RendererMode::builtin;
}

PolicyVerdict check_renderer_policy(const RendererTarget& target) {
  const std::string& url = target.url;
  switch (target.mode) {
    case RendererMode::network:
      if (is_network_url(url)) return {true, {}, {}};
      return reject("renderer_url_invalid", "network renderer URL must use http:// or https://");
    case RendererMode::local: {
      // The order of these tests decides which error is reported: an unverified target whose
      // index.html is also missing gives renderer_artifact_unverified.
      if (!target.verified)
        return reject("renderer_artifact_unverified", "local renderer generation has no verified receipt proof");
      if (target.local_root.empty() || !target.local_root.is_absolute())
        return reject("local_ui_root_invalid", "local renderer requires an absolute verified root");
      std::error_code ec;
      // The error_code overload makes a file system error count as a missing file instead of
      // throwing.
      if (!std::filesystem::is_regular_file((target.local_root / "index.html").lexically_normal(), ec))
        return reject("renderer_artifact_missing", "verified local UI generation has no index.html");
      if (url.empty() || starts_with(url, "app://")) return {true, {}, {}};
      return reject("renderer_url_invalid", "local renderer URL must use app://");
    }
    case RendererMode::packaged:
      if (starts_with(url, "app://")) return {true, {}, {}};
      return reject("renderer_url_invalid", "packaged renderer URL must use app://");
    case RendererMode::builtin:
      if (url.empty() || starts_with(url, "data:")) return {true, {}, {}};
      return reject("renderer_url_invalid", "built-in renderer URL must use data:");
  }
  // Reached when mode holds a number outside the four enumerators, since each case above returns.
  return reject("renderer_url_invalid", "built-in renderer URL must use data:");
}

uint32_t renderer_retry_delay_ms(uint32_t retries) {
  // The cap of 20 keeps the shift within the 64-bit width for a huge retry count. Retries 0, 3 and
  // 4 give 250, 2000 and 4000 ms; 5 gives 8000, which the next line cuts to 4000.
  const uint64_t delay = uint64_t{kRetryBaseMs} << std::min<uint32_t>(retries, 20);
  return static_cast<uint32_t>(std::min<uint64_t>(delay, kRetryCapMs));
}

namespace {
// Ends before the style and the message, so the page is recognised whatever message it shows.
// Maker and test share this constant and must go on doing so.
constexpr char kReconnectPagePrefix[] =
    "data:text/html;charset=utf-8,%3C!doctype%20html%3E%3Cmeta%20charset%3Dutf-8%3E%3Ctitle%3ERenderer%20"
    "reconnecting%3C%2Ftitle%3E";
}  // namespace

bool is_reconnect_page_url(const std::string& url) { return url.rfind(kReconnectPagePrefix, 0) == 0; }

std::string make_reconnect_page_url(const std::string& message) {
  std::string url = std::string(kReconnectPagePrefix) +
      "%3Cstyle%3Ebody%7Bfont-family%3Asans-serif%3Bbackground%3A%231a1410%3Bcolor"
      "%3A%23eee%3Bdisplay%3Agrid%3Bplace-items%3Acenter%3Bheight%3A100vh%3Bmargin%3A0%7D%3C%2Fstyle%3E%3Cmain"
      "%3EReconnecting%3A%20";
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : message) {
    // Without the cast, a byte from 0x80 up could be negative and give a negative index into kHex.
    // Encoding goes byte by byte: a space becomes %20, and the UTF-8 pair C3 A9 becomes %C3%A9.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_';
    if (plain) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[b >> 4]);
      url.push_back(kHex[b & 0xF]);
    }
  }
  url += "%3C%2Fmain%3E";
  return url;
}

}  // namespace core::webview
