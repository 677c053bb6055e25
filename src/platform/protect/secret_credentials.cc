#include "platform/protect/secret_credentials.h"

#include <gio/gio.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace Protect {
namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, Unref>;

// The session bus address from the environment or the user's runtime folder; never an
// autolaunched bus.
std::string session_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

int error_number(GError* error) {
  const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                    g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(error);
  return late ? ETIMEDOUT : EIO;
}

// One time limit for the whole read. Connecting authenticates with the bus daemon, which
// has no timeout of its own: a daemon that accepted the socket and stopped answering
// would hold the caller for ever. Every step therefore runs under a cancellable that a
// timer thread cancels when the limit passes, and each call waits at most what is left.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)),
        cancellable_(g_cancellable_new()),
        timer_([this] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_until(lock, end_, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // What is left of the limit in whole milliseconds, at least 1 (0 would mean the bus's default).
  int remaining_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
  }

 private:
  const std::chrono::steady_clock::time_point end_;
  GCancellable* const cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mutex_
  std::thread timer_;
};

Variant call(GDBusConnection* bus, const Deadline& deadline, const char* destination, const char* path,
             const char* interface, const char* method, GVariant* params, const char* reply_type, int& error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, params,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                deadline.remaining_ms(), deadline.cancellable(), &failure);
  if (!reply) error = error_number(failure);
  return Variant(reply);
}

}  // namespace

std::optional<std::vector<uint8_t>> read_generic_secret(const std::string& target, int& error, int timeout_ms) {
  const std::string address = session_address();
  if (address.empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  const Deadline deadline(timeout_ms);
  GError* failure = nullptr;
  Connection bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.cancellable(), &failure));
  if (!bus) {
    // A bus that never finished the handshake is late; one that refused it is absent.
    const bool late = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(failure);
    error = late ? ETIMEDOUT : ENOENT;
    return std::nullopt;
  }
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  Variant owned = call(bus.get(), deadline, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", kService), "(b)", error);
  gboolean has_owner = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &has_owner);
  if (!has_owner) {
    if (owned) error = ENOENT;
    return std::nullopt;
  }

  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "target", target.c_str());
  Variant found = call(bus.get(), deadline, kService, kServicePath, kServiceInterface, "SearchItems",
                       g_variant_new("(a{ss})", &attributes), "(aoao)", error);
  if (!found) return std::nullopt;
  Variant unlocked(g_variant_get_child_value(found.get(), 0));
  if (g_variant_n_children(unlocked.get()) == 0) {
    error = ENOENT;
    return std::nullopt;
  }
  const char* item = nullptr;
  g_variant_get_child(unlocked.get(), 0, "&o", &item);

  // The session bus is private to the user's login; the plain algorithm is what every
  // client may ask for.
  Variant session_reply = call(bus.get(), deadline, kService, kServicePath, kServiceInterface, "OpenSession",
                               g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", error);
  if (!session_reply) return std::nullopt;
  const char* session = nullptr;
  g_variant_get_child(session_reply.get(), 1, "&o", &session);

  const char* items[] = {item, nullptr};
  Variant secrets = call(bus.get(), deadline, kService, kServicePath, kServiceInterface, "GetSecrets",
                         g_variant_new("(^aoo)", items, session), "(a{o(oayays)})", error);
  std::optional<std::vector<uint8_t>> out;
  if (secrets) {
    Variant map(g_variant_get_child_value(secrets.get(), 0));
    if (g_variant_n_children(map.get()) > 0) {
      Variant entry(g_variant_get_child_value(map.get(), 0));
      Variant secret(g_variant_get_child_value(entry.get(), 1));
      Variant value(g_variant_get_child_value(secret.get(), 2));
      gsize size = 0;
      const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value.get(), &size, 1));
      out.emplace(bytes, bytes + size);
      // The reply's copy of the secret goes no further than this.
      if (size) OPENSSL_cleanse(const_cast<uint8_t*>(bytes), size);
    } else {
      error = ENOENT;
    }
  }
  Variant closed = call(bus.get(), deadline, kService, session, "org.freedesktop.Secret.Session", "Close", nullptr,
                        "()", error);
  return out;
}

}  // namespace Protect
