/*
 * Finds the text caret on screen by questioning applications over the accessibility bus. caret()
 * connects if needed, lists the applications under the registry's root, keeps those of the wanted
 * process, asks each for its focused accessible and that object's caret offset, then fetches the
 * extents of the characters on both sides. These requests go through call(), which uses the shared
 * bus_ connection and so needs a successful connect() first. An application that cannot answer for
 * its focus or its caret offset is skipped.
 */
#include "platform/freedesktop/accessibility_bus.h"

#include <cstdlib>
#include <vector>

namespace platform::freedesktop {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
// The accessible state "focused" and the collection's "match all" and canonical order.
constexpr uint32_t kStateFocused = 12;
constexpr int32_t kMatchAll = 1;
constexpr uint32_t kSortCanonical = 1;
// Character positions in screen coordinates.
constexpr uint32_t kCoordScreen = 0;
// Applications asked for their focus, at most.
constexpr size_t kMaxApplications = 64;

// Owns one reference to a GVariant and drops it at scope exit; copying is disabled because two
// owners would unref the same value twice. Null is allowed and tests false, which is how a failed
// call shows up.
struct VariantRef {
  GVariant* v;
  explicit VariantRef(GVariant* value) : v(value) {}
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  explicit operator bool() const { return v != nullptr; }
};

int timeout_ms(std::chrono::milliseconds t) { return static_cast<int>(t.count()); }

// The bus address: the variable that overrides it, else what the session bus hands out
// (which starts the bus when none runs yet).
std::string bus_address() {
  if (const char* fixed = std::getenv("AT_SPI_BUS_ADDRESS"); fixed && *fixed) return fixed;
  GError* error = nullptr;
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session_address) {
    g_clear_error(&error);
    return {};
  }
  // This is a connection of its own, not the process-wide session one, so closing it below
  // disturbs no other user of the session bus.
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(
      session_address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(session_address);
  if (!session) {
    g_clear_error(&error);
    return {};
  }
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms(AccessibilityBus::kConnectTimeout), nullptr, &error);
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  if (!reply) {
    g_clear_error(&error);
    return {};
  }
  const gchar* address = nullptr;
  // "&s" borrows the string from the reply, so it must be copied before the unref.
  g_variant_get(reply, "(&s)", &address);
  std::string out = address ? address : "";
  g_variant_unref(reply);
  return out;
}

}  // namespace

AccessibilityBus::~AccessibilityBus() {
  if (bus_) g_object_unref(bus_);
}

bool AccessibilityBus::connect() {
  if (bus_ && !g_dbus_connection_is_closed(bus_)) return true;
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
  const std::string address = bus_address();
  if (address.empty()) return false;
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  // With exit-on-close set, GDBus would end the whole process when the bus drops the connection;
  // here a lost bus only costs a reconnect in the next connect().
  if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  return bus_ != nullptr;
}

// Returns a reference the caller must release, or null on any error, including a timeout or a
// reply that is not of reply_type. A floating `parameters` value is consumed. NO_AUTO_START keeps
// a lookup from launching the service it addresses.
GVariant* AccessibilityBus::call(const std::string& bus_name, const std::string& path, const char* interface,
                                 const char* method, GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name.c_str(), path.c_str(), interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                timeout_ms(kCallTimeout), nullptr, &error);
  g_clear_error(&error);
  return reply;
}

// The first focused accessible in the application's tree, found by the application itself.
std::optional<AccessibilityBus::Object> AccessibilityBus::focused_in(const Object& application) {
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  // The state set is a bit field over two 32-bit words, low word first: state 12 gives 1 << 12 =
  // 4096 in the first, and the second stays 0.
  g_variant_builder_add(&states, "i", static_cast<int32_t>(1u << kStateFocused));
  g_variant_builder_add(&states, "i", 0);
  // The null builders give empty arrays, so focus is the only criterion. The floating rule is
  // taken over by the tuple built from it below, so it needs no unref here.
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, nullptr, kMatchAll, nullptr, kMatchAll,
                                 nullptr, kMatchAll, FALSE);
  VariantRef reply(call(application.bus_name, application.path, kCollection, "GetMatches",
                        g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kSortCanonical, 1, TRUE), "(a(so))"));
  if (!reply) return std::nullopt;
  GVariantIter* matches = nullptr;
  g_variant_get(reply.v, "(a(so))", &matches);
  std::optional<Object> found;
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  if (g_variant_iter_next(matches, "(&s&o)", &name, &path)) found = Object{name, path};
  g_variant_iter_free(matches);
  return found;
}

std::optional<CaretCell> AccessibilityBus::character(const Object& text, int32_t offset) {
  // Reached when caret() asks for the cell before offset 0, which is -1.
  if (offset < 0) return std::nullopt;
  VariantRef reply(call(text.bus_name, text.path, kText, "GetCharacterExtents",
                        g_variant_new("(iu)", offset, kCoordScreen), "(iiii)"));
  if (!reply) return std::nullopt;
  CaretCell cell;
  g_variant_get(reply.v, "(iiii)", &cell.x, &cell.y, &cell.width, &cell.height);
  if (cell.width == 0 && cell.height == 0) return std::nullopt;  // past the end of the text
  return cell;
}

std::optional<AccessibilityBus::CaretCells> AccessibilityBus::caret(uint32_t pid) {
  if (!connect()) return std::nullopt;
  VariantRef apps(call(kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))"));
  if (!apps) return std::nullopt;
  std::vector<Object> applications;
  GVariantIter* it = nullptr;
  g_variant_get(apps.v, "(a(so))", &it);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (applications.size() < kMaxApplications && g_variant_iter_next(it, "(&s&o)", &name, &path))
    applications.push_back({name, path});
  g_variant_iter_free(it);

  for (const Object& application : applications) {
    if (pid != 0) {
      VariantRef owner(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", g_variant_new("(s)", application.bus_name.c_str()), "(u)"));
      // Zero stands for an unanswered call; this branch runs only for a nonzero pid, so such an
      // application never matches.
      uint32_t owner_pid = 0;
      if (owner) g_variant_get(owner.v, "(u)", &owner_pid);
      if (owner_pid != pid) continue;
    }
    const std::optional<Object> focused = focused_in(application);
    if (!focused) continue;
    VariantRef offset_reply(call(focused->bus_name, focused->path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", kText, "CaretOffset"), "(v)"));
    if (!offset_reply) continue;
    // Filled through its raw pointer: "v" hands out a new reference, which VariantRef then drops.
    VariantRef offset_value(nullptr);
    g_variant_get(offset_reply.v, "(v)", &offset_value.v);
    if (!g_variant_is_of_type(offset_value.v, G_VARIANT_TYPE_INT32)) continue;
    const int32_t offset = g_variant_get_int32(offset_value.v);
    if (offset < 0) continue;
    // The caret sits between characters: at offset 5, character 5 is the cell after it and
    // character 4 the one before. Either may be empty, yet this answer ends the search.
    return CaretCells{character(*focused, offset), character(*focused, offset - 1)};
  }
  return std::nullopt;
}

}  // namespace platform::freedesktop
