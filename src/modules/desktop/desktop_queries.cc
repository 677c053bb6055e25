/*
 * Answers one-off questions about the desktop by starting the service if needed and asking its X11
 * connection. The connection is fetched anew on each query, and a failed start becomes that
 * query's zero or empty answer. Key chords and held modifiers go through the service itself
 * instead. source_app joins the pieces: from a window to its process, then to the executable and
 * its display name.
 */
#include "modules/desktop/desktop_queries.h"

#include <unistd.h>
#include <X11/keysym.h>

#include <memory>
#include <unordered_map>

#include "diagnostics/engine_logger.h"
#include "platform/x11/desktop_service.h"
#include "platform/x11/virtual_keys.h"

namespace DesktopQueries {
namespace {

using platform::x11::DesktopService;
using platform::x11::Rect;
using platform::x11::X11Connection;

// Display names cached per executable; emptied when it reaches this size.
constexpr size_t kNameCacheLimit = 256;

std::shared_ptr<X11Connection> connection() {
  if (DesktopService::instance().ensure_started() != 0) return nullptr;
  return DesktopService::instance().connection();
}

std::string executable_of(uint32_t pid) {
  std::string buffer(4096, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long target without an error, so a result that fills
  // all 4096 bytes may be incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

}  // namespace

std::pair<int32_t, int32_t> cursor_position() {
  auto conn = connection();
  if (!conn) return {0, 0};
  return platform::x11::pointer_position(*conn).value_or(std::pair<int32_t, int32_t>{0, 0});
}

Rect primary_screen() {
  auto conn = connection();
  if (!conn) return {};
  const auto list = platform::x11::monitors(*conn);
  return list.empty() ? Rect{} : list.front();
}

Rect work_area() {
  auto conn = connection();
  if (!conn) return {};
  // The published area wins; without one, the whole first monitor stands in, panels included.
  if (auto published = platform::x11::published_work_area(*conn)) return *published;
  const auto list = platform::x11::monitors(*conn);
  return list.empty() ? Rect{} : list.front();
}

Rect work_area_at(int32_t x, int32_t y) {
  auto conn = connection();
  if (!conn) return {};
  const auto list = platform::x11::monitors(*conn);
  if (list.empty()) return {};
  // The point picks the monitor, even when it lies outside all of them, and the published area
  // then trims that monitor's rectangle. The list must not be empty here.
  return platform::x11::clip(platform::x11::nearest(list, x, y), platform::x11::published_work_area(*conn));
}

bool modifiers_down() { return (DesktopService::instance().modifiers_down() & platform::x11::kModKeys) != 0; }

bool send_key_chord(uint32_t modifier_keysym, uint32_t keysym) {
  int error = 0;
  const int sent = DesktopService::instance().send_chord(modifier_keysym, keysym, error);
  // A chord is four events: modifier down, key down, key up, modifier up.
  if (sent < 4) {
    engine_log()->debug("[ClipboardPaste] input rejected sent={} winerr={}", sent, error);
    return false;
  }
  return true;
}

bool send_paste() { return send_key_chord(XK_Control_L, XK_v); }

std::optional<SourceApp> source_app() {
  auto conn = connection();
  auto selection = DesktopService::instance().clipboard();
  if (!conn || !selection) return std::nullopt;
  SourceApp app;
  uint32_t pid = conn->window_pid(selection->owner());
  // With no process known for the clipboard's owner, the application in front is taken instead and
  // marked as a guess.
  if (pid == 0) {
    app.guessed = true;
    pid = conn->active_window_pid();
  }
  if (pid == 0 || pid == static_cast<uint32_t>(::getpid())) return std::nullopt;
  app.path = executable_of(pid);
  if (app.path.empty()) return std::nullopt;
  app.name = display_name(app.path);
  return app;
}

std::string display_name(const std::string& path) {
  static std::unordered_map<std::string, std::string> cache;
  if (auto hit = cache.find(path); hit != cache.end()) return hit->second;
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. "/opt/app/tool.bin" gives
  // "tool", "a.tar.gz" gives "a.tar", and ".profile" stays whole because its dot is at 0.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  // The cache has no lock, so calls must stay on one thread.
  if (cache.size() >= kNameCacheLimit) cache.clear();
  cache.emplace(path, name);
  return name;
}

}  // namespace DesktopQueries
