#pragma once

// A private session bus for tray tests, and a peer on it that plays the desktop's part:
// the status notifier watcher (recording registrations), a host calling the item and its
// menu, and a recorder of the signals the item sends.
#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tray_testing {

// A dbus-daemon of its own, whose address becomes DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The answer to a method call: a value (owned) or the error text.
struct Reply {
  GVariant* value = nullptr;
  std::string error;
  Reply() = default;
  Reply(Reply&& o) noexcept : value(std::exchange(o.value, nullptr)), error(std::move(o.error)) {}
  Reply& operator=(Reply&& o) noexcept {
    std::swap(value, o.value);
    error = std::move(o.error);
    return *this;
  }
  ~Reply() {
    if (value) g_variant_unref(value);
  }
  // The value printed in GVariant text form, or "error: ..." .
  std::string text() const;
};

// One connection to the bus on a thread of its own.
class BusPeer {
 public:
  BusPeer();
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Owns org.kde.StatusNotifierWatcher and records every registration; returns once the
  // name is ours.
  void start_watcher();
  // Gives the name up again (the watcher "restarts" with a later start_watcher).
  void stop_watcher();
  // The services registered so far, in order.
  std::vector<std::string> registrations();
  // Signals received from anyone, as "Interface.Member".
  std::vector<std::string> signals();
  void clear_signals();

  // Sends a method call; the answer comes when the callee has handled it.
  std::future<Reply> call(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& method, GVariant* params);
  std::future<Reply> get_property(const std::string& destination, const std::string& path,
                                  const std::string& interface, const std::string& name);
  std::string unique_name() const { return unique_name_; }

 private:
  void run(const std::function<void()>& work);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string unique_name_;
  std::thread thread_;
  unsigned watcher_object_ = 0;
  unsigned watcher_name_ = 0;
  unsigned signal_subscription_ = 0;
  std::mutex mutex_;
  std::vector<std::string> registrations_;  // guarded by mutex_
  std::vector<std::string> signals_;        // guarded by mutex_
};

}  // namespace tray_testing

namespace tray_testing {

// Runs the kit's pending events (what the script host does once per frame) until `done`
// holds or 30 seconds pass (a bound against a hang, not a timing); answers `done()`.
bool pump_until(const std::function<bool()>& done, const std::function<void()>& frame);

// Waits for a bus answer while running frames.
Reply await(std::future<Reply> future, const std::function<void()>& frame);

}  // namespace tray_testing
