#pragma once

// The one concrete tray: a status notifier item with a menu object, served on a bus
// connection of its own. The connection's method calls, signals and replies are
// dispatched on the kit's main context, which the owning thread (the script thread)
// runs without blocking once per frame through dispatch_pending_events; every callback
// therefore runs on that thread, between script turns.
//
// The item registers with the status notifier watcher; when there is none, or it
// refuses, the tray still exists and registers when a watcher appears on the bus. The
// host's menu reports "opened" and "closed" on the root: while open, rebuilds and closes
// wait for "closed" (or for the opener to leave the bus).
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray/base_tray.h"
#include "platform/tray/native_menu.h"

namespace Tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

class Tray : public BaseTray {
 public:
  // Starts connecting to the session bus; never fails because no bus, watcher or host
  // is there (that is logged as the shell refusing the icon).
  Tray(std::string identifier, IconHandle icon);
  ~Tray() override;

  void set_tooltip(const std::string& text) override;
  bool set_icon(IconHandle icon) override;
  // Status notifier items have no geometry: never valid.
  TrayBounds get_bounds() const override { return {}; }
  bool is_dispatching() const override { return dispatch_depth_ > 0; }
  void request_close() override;
  // Blocks dispatching the kit's events while the tray is open; the script module
  // never calls it.
  void run_message_loop() override;
  void close() override;
  void rebuild_menu() override;

  // What the tray shows now (null before the first build and after close).
  const std::optional<std::vector<MenuItem>>& menu() const { return menu_; }
  // The watcher holds the item.
  bool added() const { return added_; }
  bool open() const { return open_; }
  const std::string& tooltip() const { return tooltip_; }
  const IconHandle& icon() const { return icon_; }

  // Handlers of the bus objects (called by the kit's dispatch only).
  void handle_item_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
  void handle_menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
  GVariant* item_property(const char* name) const;
  GVariant* menu_property(const char* name) const;
  void connected(GDBusConnection* connection);
  void refused(const std::string& why);
  void registration_answered(bool ok, bool initial);
  void watcher_appeared();
  void watcher_vanished() { added_ = false; }
  void opener_vanished() { menu_closed(); }
  void bus_lost();

 private:
  struct DispatchScope;

  void add_icon(bool initial);
  void activate();
  void show_menu();
  void menu_event(int32_t id, const std::string& name, const char* sender);
  void menu_closed();
  void command(int32_t id);
  bool emit_item_signal(const char* name, GVariant* params);
  void force_close();
  void drop_opener();

  std::shared_ptr<Tray*> alive_;  // weak references of pending bus calls find the tray here
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned item_registration_ = 0;
  unsigned menu_registration_ = 0;
  unsigned watcher_subscription_ = 0;
  unsigned opener_subscription_ = 0;
  unsigned long closed_handler_ = 0;
  std::string title_;  // the identifier as the bus carries it
  std::string tooltip_;

  bool open_ = true;  // false after close
  std::optional<std::vector<MenuItem>> menu_;
  bool added_ = false;
  bool menu_open_ = false;
  bool rebuild_pending_ = false;
  bool close_pending_ = false;
  int dispatch_depth_ = 0;
  uint32_t click_suppression_deadline_ = 0;
  std::optional<uint32_t> last_activate_;
  int32_t last_command_id_ = 0;
  int32_t last_separator_id_ = 0;
  uint32_t revision_ = 0;
  CommandMap command_map_;
};

// Runs up to `max_events` pending bus events of every tray on the calling thread without
// blocking; answers how many ran.
int dispatch_pending_events(int max_events = 256);

// The double-click time in milliseconds: the desktop's mouse setting when its schema is
// installed, else 400.
uint32_t double_click_time();

}  // namespace Tray
