#pragma once

// What every tray offers: an icon, an identifier (the first tooltip), the menu entries
// and the click, double-click and right-click callbacks.
#include <functional>
#include <string>

#include "platform/tray/icon_handle.h"
#include "platform/tray/tray_entry.h"

namespace Tray {

struct TrayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool valid = false;
};

class BaseTray {
 public:
  BaseTray(std::string identifier, IconHandle icon) : icon_(std::move(icon)), identifier_(std::move(identifier)) {}
  virtual ~BaseTray() = default;
  BaseTray(const BaseTray&) = delete;
  BaseTray& operator=(const BaseTray&) = delete;

  virtual void set_tooltip(const std::string& text) = 0;
  // The base refuses every icon.
  virtual bool set_icon(IconHandle icon);
  virtual TrayBounds get_bounds() const { return {}; }
  virtual bool is_dispatching() const { return false; }
  virtual void request_close() {}
  virtual void run_message_loop() = 0;
  virtual void close() = 0;
  virtual void rebuild_menu() = 0;

  // Replaces the entries, attaches them (at any depth) to this tray and rebuilds the menu.
  void set_entries(Entries entries);
  Entries entries() const { return entries_; }

  const std::string& identifier() const { return identifier_; }

  std::function<void()> on_click;
  std::function<void()> on_double_click;
  std::function<void()> on_right_click;

 protected:
  IconHandle icon_;
  std::string identifier_;
  Entries entries_;
};

}  // namespace Tray
