#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::freedesktop {

// A character cell on screen: where the text caret stands.
struct CaretCell {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// The desktop's accessibility bus (AT-SPI2), spoken over GDBus: applications publish
// their widget trees there, and the focused text widget reports its caret offset and the
// screen position of its characters. Every call is synchronous and bounded by the
// timeouts below. The connection is kept between lookups; use one object per thread.
class AccessibilityBus {
 public:
  // Reaching the bus (asking the session bus for its address, connecting).
  static constexpr std::chrono::milliseconds kConnectTimeout{500};
  // Every call to an application.
  static constexpr std::chrono::milliseconds kCallTimeout{1000};

  AccessibilityBus() = default;
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // The character cells beside the caret of the focused accessible of the application
  // run by process `pid` (of any application when 0): the cell after the caret and the
  // one before it (either may be missing, at the ends of the text). Nothing when no
  // application there exposes a focused text with a caret.
  struct CaretCells {
    std::optional<CaretCell> after, before;
  };
  std::optional<CaretCells> caret(uint32_t pid);

 private:
  struct Object {
    std::string bus_name, path;
  };
  bool connect();
  GVariant* call(const std::string& bus_name, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type);
  std::optional<Object> focused_in(const Object& application);
  std::optional<CaretCell> character(const Object& text, int32_t offset);

  GDBusConnection* bus_ = nullptr;
};

}  // namespace platform::freedesktop
