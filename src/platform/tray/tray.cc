/*
 * Publishes a tray icon and its menu as two objects on a D-Bus connection of its own and turns the
 * host's calls into the tray's callbacks. The constructor starts an asynchronous connect; once
 * connected, the objects are exported and the item registers with the watcher, again whenever a
 * watcher appears. Bus callbacks arrive on one private GMainContext, so they run while
 * run_message_loop or dispatch_pending_events iterates it. While the menu is open, close and
 * rebuild_menu set pending flags that are acted on when it closes.
 */
#include "platform/tray/tray.h"

#include <utility>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"

namespace Tray {
namespace {

// Used both as the watcher's bus name and as the interface name of its methods.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Bounds the registration call: a watcher that stays silent for 5 seconds counts as having refused
// the item.
constexpr int kCallTimeoutMs = 5000;
// Tooltips keep the length the notification area has always allowed.
constexpr size_t kMaxTooltipUnits = 127;

// The order of the two interfaces matters, as connected() picks them by index. GDBus checks
// incoming arguments against these signatures before it calls a handler, which is why the handlers
// unpack their parameters without testing types; a changed signature needs its g_variant_get
// format changed too.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process, as the interface pointers handed out on
// registration lead into it.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// One context for all trays. Being private, it can be iterated without running sources of the
// default main context.
GMainContext* kit_context() {
  static GMainContext* context = g_main_context_new();
  return context;
}

// Bus objects made while this lives deliver their calls and signals on the kit's context.
struct ContextScope {
  // GDBus picks up the thread's default context when a call or subscription is made. Push and pop
  // have to nest on the same thread, so use this as a local variable.
  ContextScope() { g_main_context_push_thread_default(kit_context()); }
  ~ContextScope() { g_main_context_pop_thread_default(kit_context()); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

// Wraps after about 49.7 days, so times are to be compared by their difference, not by size.
uint32_t tick_count() { return static_cast<uint32_t>(g_get_monotonic_time() / 1000); }

// A pending bus call's view of its tray: empty once the tray is gone.
using WeakTray = std::weak_ptr<Tray*>;

// Hands the holder back through `holder`, and the caller deletes it. The shared pointer covers a
// cell with the tray's address, not the tray itself: locking it tells whether the tray still
// exists but does not keep it alive.
Tray* take_weak(gpointer data, WeakTray** holder) {
  *holder = static_cast<WeakTray*>(data);
  std::shared_ptr<Tray*> tray = (*holder)->lock();
  return tray ? *tray : nullptr;
}

// Counts in UTF-16 units but cuts between whole characters. With a limit of 127, an emoji (2
// units) after 126 letters would reach 128, so it is left out entirely.
std::string truncate_utf16_units(const std::string& text, size_t max_units) {
  size_t units = 0;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // The two values mark an invalid and an incomplete sequence; the text ends before either.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) break;
    const size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    p = g_utf8_next_char(p);
  }
  return std::string(text.c_str(), p);
}

// Gives one picture when the icon has pixels and an empty array for a theme icon. The array copies
// the pixel bytes, so the value may outlive the icon.
GVariant* pixmaps(const IconHandle& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon.owned()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// An empty array has no element to take its type from, so the type is spelled out.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A missing or empty name list asks for every property.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* each = nullptr;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &each))
    if (g_strcmp0(each, name) == 0) return true;
  return false;
}

// The protocol properties of one item; values equal to the protocol's defaults are left
// out, as hosts expect.
GVariant* item_properties(const MenuItem* item, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // A new value is floating and the builder takes it over. An unwanted one has no taker, so its
  // reference is sunk and dropped to free it.
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name))
      g_variant_builder_add(&props, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  // No item stands for the root, id 0, which has no MenuItem of its own.
  if (!item) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (item->kind == MenuItem::Kind::Separator) {
    add("type", g_variant_new_string("separator"));
  } else {
    add("label", g_variant_new_string(item->label.c_str()));
    if (!item->enabled) add("enabled", g_variant_new_boolean(FALSE));
    if (item->toggle) {
      add("toggle-type", g_variant_new_string("checkmark"));
      add("toggle-state", g_variant_new_int32(item->checked ? 1 : 0));
    }
    if (item->kind == MenuItem::Kind::Submenu) add("children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&props);
}

// `depth` counts the levels below this node: 0 gives no children, 1 the direct children without
// theirs, and a negative value the whole tree. The children come as a separate argument because
// the root's list is not inside a MenuItem.
GVariant* layout(int32_t id, const MenuItem* item, const std::vector<MenuItem>& children, int depth, GVariant* names) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const MenuItem& child : children)
      g_variant_builder_add(&list, "v", layout(child.id, &child, child.children, depth < 0 ? -1 : depth - 1, names));
  // The "@" formats take over the floating values, so nothing needs to be released here.
  return g_variant_new("(i@a{sv}@av)", id, item_properties(item, names), g_variant_builder_end(&list));
}

// `data` is the raw tray pointer given at registration. It holds because force_close, which the
// destructor runs on an open tray, unregisters the objects.
void call_item(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<Tray*>(data)->handle_item_call(method, params, invocation);
}

void call_menu(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<Tray*>(data)->handle_menu_call(method, params, invocation);
}

GVariant* get_item_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer data) {
  return static_cast<Tray*>(data)->item_property(name);
}

GVariant* get_menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer data) {
  return static_cast<Tray*>(data)->menu_property(name);
}

// There is no setter, as every declared property is read-only.
const GDBusInterfaceVTable kItemVTable = {call_item, get_item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {call_menu, get_menu_property, nullptr, {}};

// Runs once per connect, also after a cancel or after the tray is gone, so the result is collected
// and the holder deleted on every path.
void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  WeakTray* holder = nullptr;
  Tray* tray = take_weak(data, &holder);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  delete holder;
  if (tray && tray->open() && connection) {
    // The tray takes over the connection reference.
    tray->connected(connection);
  } else if (tray && tray->open()) {
    tray->refused(error ? error->message : "no connection");
  } else if (connection) {
    // The connect succeeded but the tray is closed or gone, so nobody else would release this
    // connection.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_clear_error(&error);
}

struct RegistrationCall {
  WeakTray tray;
  bool initial;
};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RegistrationCall*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  // An answer that arrives after the tray has closed, such as the one caused by the cancel in
  // force_close, is dropped here.
  if (std::shared_ptr<Tray*> tray = call->tray.lock(); tray && (*tray)->open())
    (*tray)->registration_answered(reply != nullptr, call->initial);
  g_clear_error(&error);
  delete call;
}

void on_watcher_owner(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                      gpointer data) {
  const char* new_owner = nullptr;
  // The signal carries the name, its old owner and its new owner; an empty new owner means that
  // the name left the bus.
  g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &new_owner);
  auto* tray = static_cast<Tray*>(data);
  if (new_owner && *new_owner)
    tray->watcher_appeared();
  else
    tray->watcher_vanished();
}

void on_opener_owner(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                     gpointer data) {
  const char* new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &new_owner);
  // A host that drops off the bus can no longer send "closed" for the menu it opened, so its
  // departure is reported separately.
  if (!new_owner || !*new_owner) static_cast<Tray*>(data)->opener_vanished();
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) { static_cast<Tray*>(data)->bus_lost(); }

// `name` is matched against the signal's first argument, so changes of other names are not
// delivered. The callback gets the raw tray pointer, so the subscription has to be removed before
// the tray is destroyed.
unsigned subscribe_owner(GDBusConnection* connection, const char* name, GDBusSignalCallback callback, Tray* tray) {
  ContextScope scope;
  return g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                            "NameOwnerChanged", "/org/freedesktop/DBus", name,
                                            G_DBUS_SIGNAL_FLAGS_NONE, callback, tray, nullptr);
}

}  // namespace

// Counts handlers in progress. A depth rather than a flag stays non-zero until the outermost one
// returns. The destructor writes to the tray, so a callback must not destroy the tray it was
// called from.
struct Tray::DispatchScope {
  explicit DispatchScope(Tray& tray) : tray(tray) { ++tray.dispatch_depth_; }
  ~DispatchScope() { --tray.dispatch_depth_; }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;
  Tray& tray;
};

// Returns before the connection exists; the outcome arrives later in on_connected. The first
// tooltip is cut from title_, so title_ has to be declared before tooltip_ in the class.
Tray::Tray(std::string identifier, IconHandle icon)
    : BaseTray(std::move(identifier), std::move(icon)),
      alive_(std::make_shared<Tray*>(this)),
      cancellable_(g_cancellable_new()),
      title_(valid_utf8(identifier_)),
      tooltip_(truncate_utf16_units(title_, kMaxTooltipUnits)) {
  ContextScope scope;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
  if (!address) {
    // Without a bus address the tray stays open, just without an icon.
    refused(error ? error->message : "no session bus");
    g_clear_error(&error);
    return;
  }
  // These flags make an ordinary bus client on a connection that is not shared with the rest of
  // the process, so closing it ends this tray's presence and nothing else.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // on_connected owns the new weak pointer and deletes it.
  g_dbus_connection_new_for_address(address, flags, nullptr, cancellable_, on_connected, new WeakTray(alive_));
  g_free(address);
}

Tray::~Tray() {
  // close() would merely set a flag while the menu is open, and the object is going away now.
  if (open_) force_close();
  g_object_unref(cancellable_);
}

// Takes over the caller's reference. The objects are exported before add_icon announces the item,
// so a host can read the properties as soon as it hears of it.
void Tray::connected(GDBusConnection* connection) {
  ContextScope scope;
  connection_ = connection;
  // With this set, GDBus would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  item_registration_ = g_dbus_connection_register_object(connection_, kItemPath, introspection()->interfaces[0],
                                                         &kItemVTable, this, nullptr, nullptr);
  menu_registration_ = g_dbus_connection_register_object(connection_, kMenuPath, introspection()->interfaces[1],
                                                         &kMenuVTable, this, nullptr, nullptr);
  watcher_subscription_ = subscribe_owner(connection_, kWatcherName, on_watcher_owner, this);
  closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), this);
  // A fresh connection of our own holds no objects, so this cannot fail but for memory.
  if (item_registration_ == 0 || menu_registration_ == 0) {
    refused("the item could not be exported");
    return;
  }
  add_icon(true);
}

// Records the failure and logs it. open_ and connection_ stay as they are, so a watcher that
// appears later can still be asked when there is a connection.
void Tray::refused(const std::string& why) {
  added_ = false;
  engine_log()->warn("[Tray] RegisterStatusNotifierItem failed (shell not ready?); will retry on TaskbarCreated");
  engine_log()->debug("[Tray] session bus: {}", log_text(why));
}

void Tray::add_icon(bool initial) {
  if (!connection_) return;
  ContextScope scope;
  // Registers under the connection's unique name. NO_AUTO_START makes the call fail when no
  // watcher runs instead of having the bus start one; the owner subscription brings the next
  // attempt.
  g_dbus_connection_call(connection_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(connection_)), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_, on_registered,
                         new RegistrationCall{alive_, initial});
}

void Tray::registration_answered(bool ok, bool initial) {
  added_ = ok;
  // `initial` affects the logging: a refused first attempt is a warning, a refused later one an
  // error.
  if (initial) {
    if (!ok) refused("the watcher did not take the item");
  } else if (ok) {
    engine_log()->info("[Tray] taskbar (re)created -> tray icon re-added");
  } else {
    engine_log()->error("[Tray] failed to re-add tray icon after TaskbarCreated");
  }
}

// A new watcher knows nothing of the items its predecessor held, so the item registers again.
void Tray::watcher_appeared() { add_icon(false); }

// Drops everything tied to the dead connection but leaves open_ set, unlike force_close. A second
// call finds no connection and does nothing.
void Tray::bus_lost() {
  if (!connection_) return;
  g_signal_handler_disconnect(connection_, closed_handler_);
  closed_handler_ = 0;
  // Nothing can reach the objects any more; the tray lives on without an icon.
  g_dbus_connection_unregister_object(connection_, item_registration_);
  g_dbus_connection_unregister_object(connection_, menu_registration_);
  g_dbus_connection_signal_unsubscribe(connection_, watcher_subscription_);
  // Has to come before connection_ is cleared, as drop_opener needs it to unsubscribe.
  drop_opener();
  item_registration_ = menu_registration_ = watcher_subscription_ = 0;
  // Releases the reference taken over in connected().
  g_object_unref(connection_);
  connection_ = nullptr;
  menu_open_ = false;
  refused("the session bus connection was lost");
}

// A null destination broadcasts the signal. True means that the message was accepted for sending,
// not that a host has reacted.
bool Tray::emit_item_signal(const char* name, GVariant* params) {
  if (!connection_) return false;
  return g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, name, params, nullptr);
}

void Tray::set_tooltip(const std::string& text) {
  // Stored even while there is no icon: the signal carries no text, and a host reads the ToolTip
  // property whenever it needs it.
  tooltip_ = truncate_utf16_units(valid_utf8(text), kMaxTooltipUnits);
  if (added_) emit_item_signal("NewToolTip", nullptr);
}

bool Tray::set_icon(IconHandle icon) {
  if (!open_ || !icon.has_handle()) return false;
  // The new icon goes in before the signal, since a host answers NewIcon by reading the
  // properties. After the swap `icon` holds the old one, and a failed signal swaps it back.
  std::swap(icon_, icon);
  if (!added_ || emit_item_signal("NewIcon", nullptr)) return true;
  std::swap(icon_, icon);
  engine_log()->warn("[Tray] NewIcon signal failed while changing the icon");
  return false;
}

// Does not close anything itself; the flag is acted on by the next show_menu, command or closing
// of the menu.
void Tray::request_close() {
  if (open_) close_pending_ = true;
}

// Sleeps in the context until an event arrives and tests open_ after each round, so a close takes
// effect here once the current iteration returns.
void Tray::run_message_loop() {
  while (open_) g_main_context_iteration(kit_context(), TRUE);
}

void Tray::close() {
  if (!open_) return;
  // An open menu postpones the close until menu_closed runs.
  if (menu_open_) {
    close_pending_ = true;
    return;
  }
  force_close();
}

// May be called without a subscription; the id 0 stands for none.
void Tray::drop_opener() {
  if (opener_subscription_ && connection_) g_dbus_connection_signal_unsubscribe(connection_, opener_subscription_);
  opener_subscription_ = 0;
}

void Tray::force_close() {
  close_pending_ = false;
  // Cancels a connect or registration still in flight. Its callback runs on a later iteration and
  // finds the tray closed or gone.
  g_cancellable_cancel(cancellable_);
  if (connection_) {
    // Disconnected first, so that closing the connection below is not reported back as bus_lost.
    g_signal_handler_disconnect(connection_, closed_handler_);
    g_dbus_connection_unregister_object(connection_, item_registration_);
    g_dbus_connection_unregister_object(connection_, menu_registration_);
    g_dbus_connection_signal_unsubscribe(connection_, watcher_subscription_);
    drop_opener();
    // Leaving the bus is what takes the item out of every host.
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  added_ = false;
  menu_open_ = false;
  menu_.reset();
  command_map_.clear();
  rebuild_pending_ = false;
  // Ends run_message_loop and turns later calls of close, set_icon and rebuild_menu into no-ops.
  open_ = false;
}

void Tray::rebuild_menu() {
  if (!open_) return;
  // Ids restart at 1 on each rebuild, so replacing the map under an open menu could lead a click
  // on the old layout to a different entry.
  if (menu_open_) {
    rebuild_pending_ = true;
    return;
  }
  command_map_.clear();
  last_command_id_ = 0;
  last_separator_id_ = 0;
  std::vector<MenuItem> items;
  build_menu_items(items, entries_, last_command_id_, last_separator_id_, command_map_);
  menu_ = std::move(items);
  // Raised without a connection too; the AboutToShow handlers compare it to see whether the menu
  // was rebuilt, and the signal's parent 0 stands for the whole layout.
  ++revision_;
  if (connection_)
    g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
}

// With a window of 400 ms, a click at 1000 calls on_click and one at 1300 calls on_double_click
// and sets the deadline to 1700. A third at 1500 is suppressed because 200 ms remain, but it is
// remembered, so a fourth at 1600 is a double click again.
void Tray::activate() {
  const uint32_t now = tick_count();
  const uint32_t window = double_click_time();
  // The unsigned difference stays right when the tick count wraps between the two clicks.
  if (last_activate_ && now - *last_activate_ < window) {
    last_activate_.reset();
    click_suppression_deadline_ = now + window;
    if (on_double_click) on_double_click();
    return;
  }
  last_activate_ = now;
  const bool suppressed = static_cast<int32_t>(click_suppression_deadline_ - now) > 0;
  if (!suppressed && on_click) on_click();
}

void Tray::show_menu() {
  // Runs before the host gets its answer, so the callback can still replace the entries. A close
  // requested in it is carried out on the next line.
  if (on_right_click) on_right_click();
  if (close_pending_) close();
}

// Clicks count for any id, while "opened" and "closed" count for the root alone: opening a submenu
// changes no state.
void Tray::menu_event(int32_t id, const std::string& name, const char* sender) {
  if (name == "clicked") {
    command(id);
    return;
  }
  if (id != 0 || !connection_) return;
  // A repeated "opened" is ignored, which keeps it to one opener subscription at a time.
  if (name == "opened" && !menu_open_) {
    menu_open_ = true;
    if (sender) opener_subscription_ = subscribe_owner(connection_, sender, on_opener_owner, this);
  } else if (name == "closed") {
    menu_closed();
  }
}

void Tray::menu_closed() {
  if (!menu_open_) return;
  // Cleared before close() and rebuild_menu() are called, as both would otherwise postpone
  // themselves again. A pending close wins over a pending rebuild.
  menu_open_ = false;
  drop_opener();
  if (close_pending_) {
    close();
    return;
  }
  if (rebuild_pending_) {
    rebuild_pending_ = false;
    rebuild_menu();
  }
}

void Tray::command(int32_t id) {
  // A click that arrives after a close request runs no callback; it gives the close another chance
  // to happen.
  if (close_pending_) {
    close();
    return;
  }
  // Separators and ids no longer in use are not in the map, so clicks on them end here.
  auto it = command_map_.find(static_cast<uint32_t>(id));
  if (it == command_map_.end()) return;
  // The callback may replace the menu: the entry stays alive through this reference.
  const std::shared_ptr<TrayEntry> entry = it->second;
  // Tested again at click time, since the host may still show an older state of the entry.
  if (entry->disabled()) return;
  if (auto* button = dynamic_cast<Button*>(entry.get())) {
    if (button->callback) button->callback();
  } else if (auto* toggle = dynamic_cast<Toggle*>(entry.get())) {
    // Flipped before the callback, which receives the new state. The rebuild then serves the new
    // check mark, or waits until the menu closes.
    toggle->checked = !toggle->checked;
    toggle->callback(toggle->checked);
    rebuild_menu();
  }
}

void Tray::handle_item_call(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
  // Of the declared methods, SecondaryActivate and Scroll are answered without any effect.
  const std::string name = method;
  {
    // The block ends the dispatch count before the reply is sent; the host waits for that reply
    // until the callback has returned.
    DispatchScope dispatching(*this);
    if (name == "Activate")
      activate();
    else if (name == "ContextMenu")
      show_menu();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void Tray::handle_menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
  static const std::vector<MenuItem> kNoItems;
  // Refers into menu_, which a callback may replace or reset. Each branch below therefore finishes
  // with `items` before it runs a callback; keep that order.
  const std::vector<MenuItem>& items = menu_ ? *menu_ : kNoItems;
  const std::string name = method;
  DispatchScope dispatching(*this);
  if (name == "GetLayout") {
    int32_t parent = 0;
    int32_t depth = -1;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    // Parent 0 asks for the root, whose children are the top-level items.
    const MenuItem* item = parent == 0 ? nullptr : find_menu_item(items, parent);
    if (parent != 0 && !item) {
      g_variant_unref(names);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such item");
      return;
    }
    GVariant* tree = layout(parent, item, item ? item->children : items, depth, names);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_, tree));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    // The array points into the memory of `ids`, which is released after the loop for that reason.
    const auto* wanted_ids = static_cast<const int32_t*>(g_variant_get_fixed_array(ids, &count, sizeof(int32_t)));
    for (gsize i = 0; i < count; ++i) {
      const MenuItem* item = wanted_ids[i] == 0 ? nullptr : find_menu_item(items, wanted_ids[i]);
      // Unknown ids are left out of the answer instead of failing the whole call.
      if (wanted_ids[i] == 0 || item) g_variant_builder_add(&out, "(i@a{sv})", wanted_ids[i], item_properties(item, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    int32_t id = 0;
    const char* property = nullptr;
    g_variant_get(params, "(i&s)", &id, &property);
    const MenuItem* item = id == 0 ? nullptr : find_menu_item(items, id);
    // The null name list yields every property of the item; sinking the floating result gives a
    // reference to hold during the lookup.
    GVariant* props = (id == 0 || item) ? g_variant_ref_sink(item_properties(item, nullptr)) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, property, nullptr) : nullptr;
    if (props) g_variant_unref(props);
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // The reply holds its own reference to the value, so the one from the lookup is released here.
    g_variant_unref(value);
  } else if (name == "Event") {
    int32_t id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The event name points into the parameters, which belong to the invocation and may go with it
    // once it is answered, so name and sender are copied first.
    const std::string event_name = event;
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    // Answered before the event is handled, so a callback that runs long does not keep the host
    // waiting and one that closes the tray does not lose the reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu_event(id, event_name, sender.c_str());
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    // Copies of all events, taken for the same reason as in "Event": they are handled after the
    // reply.
    std::vector<std::pair<int32_t, std::string>> todo;
    int32_t id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) todo.emplace_back(id, event);
    g_variant_iter_free(events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Unknown ids are gathered before any event runs, because an event may rebuild the menu and
    // renumber it.
    for (const auto& [each, _] : todo)
      if (each != 0 && !find_menu_item(items, each)) g_variant_builder_add(&errors, "i", each);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // An event may close the tray; open_ is tested before each one, so the rest are dropped.
    for (const auto& [each, what] : todo)
      if (open_) menu_event(each, what, sender.c_str());
  } else if (name == "AboutToShow") {
    int32_t id = 0;
    g_variant_get(params, "(i)", &id);
    // A higher revision after show_menu means that on_right_click led to a rebuild: 4 before and 5
    // after answers true, and the host reads the layout again.
    const uint32_t before = revision_;
    if (id == 0) show_menu();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", revision_ != before));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    gsize count = 0;
    const auto* wanted_ids = static_cast<const int32_t*>(g_variant_get_fixed_array(ids, &count, sizeof(int32_t)));
    const uint32_t before = revision_;
    bool root = false;
    // However often the root appears in the list, show_menu runs once.
    for (gsize i = 0; i < count; ++i) root = root || wanted_ids[i] == 0;
    g_variant_unref(ids);
    if (root) show_menu();
    GVariantBuilder updates;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    // A rebuild replaces the whole menu, so the root is the one id to report.
    if (revision_ != before) g_variant_builder_add(&updates, "i", 0);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_new("ai", nullptr)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* Tray::item_property(const char* name) const {
  const std::string property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id" || property == "Title") return g_variant_new_string(title_.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  // With pixels at hand the name stays empty, so the host takes IconPixmap.
  if (property == "IconName") return g_variant_new_string(icon_.owned() ? "" : icon_.theme_name.c_str());
  if (property == "IconPixmap") return pixmaps(icon_);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
  // The members are icon name, pictures, title and body; the tooltip text goes in as the title.
  if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
  // FALSE tells the host that the item handles Activate itself and is more than a menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // the remaining icon names and the theme path
}

GVariant* Tray::menu_property(const char* name) const {
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  // Of the declared menu properties this leaves IconThemePath, an empty list of strings.
  return g_variant_new_strv(nullptr, 0);
}

// Does not block: it stops at the first iteration that has nothing to dispatch or after
// `max_events` iterations, and returns how many did work.
int dispatch_pending_events(int max_events) {
  // Whatever the handlers start on the bus answers on this context too.
  ContextScope scope;
  int ran = 0;
  while (ran < max_events && g_main_context_iteration(kit_context(), FALSE)) ++ran;
  return ran;
}

// Read once per process, so a changed desktop setting shows after a restart. A missing schema or
// key, or a value of 0 or less, leaves 400 ms; both are looked up first because GSettings aborts
// on unknown ones.
uint32_t double_click_time() {
  static const uint32_t time = [] {
    uint32_t ms = 400;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.peripherals.mouse", TRUE) : nullptr;
    if (schema && g_settings_schema_has_key(schema, "double-click")) {
      GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
      const int value = g_settings_get_int(settings, "double-click");
      if (value > 0) ms = static_cast<uint32_t>(value);
      g_object_unref(settings);
    }
    if (schema) g_settings_schema_unref(schema);
    return ms;
  }();
  return time;
}

}  // namespace Tray
