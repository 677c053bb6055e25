/*
 * Starts a dbus-daemon as a child process and talks to it over a connection served by a thread of
 * its own, so a test can run frames while bus traffic is handled beside it. A PrivateBus has to
 * exist before a BusPeer, which reads the address from the environment. Work on the connection
 * goes through run() to the loop thread, and the recorded lists are shared between the threads
 * under mutex_. Answers come back as futures, which await() polls between frames.
 */
#include "tray_test_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/thread_handoff.h"
#include "support/eventually.h"

namespace tray_testing {
namespace {

// GDBus rejects a call whose method or argument types are not declared here before the handler
// runs, which is why the handler can unpack "(&s)" without a check.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

}  // namespace

PrivateBus::PrivateBus() {
  int fds[2];
  // The flag keeps both original ends out of the daemon; the copy dup2 makes on descriptor 1 does
  // not inherit it and survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    // With --nofork the daemon stays in this very child, so pid_ is the process the destructor
    // signals and reaps.
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // With a write end still open here, read() would never see end of file and a daemon that failed
  // to start would hang the loop below.
  close(fds[1]);
  char buffer[512];
  // The daemon keeps its output open, so reading ends at the newline, not at end of file; an
  // address split over several reads is joined.
  std::string line;
  ssize_t n;
  while (line.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0) line.append(buffer, n);
  close(fds[0]);
  address_ = line.substr(0, line.find('\n'));
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::string Reply::text() const {
  if (!value) return "error: " + error;
  // Prints without type annotations: a Get answer holding the string Active reads "(<'Active'>,)".
  gchar* printed = g_variant_print(value, FALSE);
  std::string out = printed;
  g_free(printed);
  return out;
}

BusPeer::BusPeer() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers signals to the context that is the thread default at the time of subscribing,
  // so context_ must be in place before the subscription and is popped again before the loop
  // thread takes it over.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  connection_ = g_dbus_connection_new_for_address_sync(getenv("DBUS_SESSION_BUS_ADDRESS"), flags, nullptr, nullptr,
                                                       &error);
  if (!connection_) throw std::runtime_error(error->message);
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  unique_name_ = g_dbus_connection_get_unique_name(connection_);
  // No filter is set, so the daemon's own signals, such as org.freedesktop.DBus.NameOwnerChanged,
  // land in the list too.
  signal_subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char* interface, const char* member, GVariant*,
         gpointer data) {
        auto* self = static_cast<BusPeer*>(data);
        std::lock_guard lock(self->mutex_);
        self->signals_.push_back(std::string(interface) + "." + member);
      },
      this, nullptr);
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

// The order matters: run() needs a turning loop, so the connection is taken down first, then the
// loop is quit and joined, and only then are loop and context released.
BusPeer::~BusPeer() {
  run([this] {
    if (watcher_name_) g_bus_unown_name(watcher_name_);
    g_dbus_connection_signal_unsubscribe(connection_, signal_subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  });
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs `work` on the loop thread and blocks until it has finished, which is why the job and
// everything `work` captures by reference may live on the caller's stack. The work must not wait
// for something the same loop has yet to dispatch.
void BusPeer::run(const std::function<void()>& work) {
  std::promise<void> done;
  struct Job {
    const std::function<void()>* work;
    std::promise<void>* done;
  } job{&work, &done};
  plim::handoff_release(&job);
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        plim::handoff_acquire(j);
        (*j->work)();
        j->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.get_future().wait();
}

void BusPeer::start_watcher() {
  std::promise<void> acquired;
  run([&] {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<BusPeer*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            // An item may register with just an object path; the caller's unique name is recorded
            // then. "/StatusNotifierItem" sent by ":1.5" is stored as ":1.5", while a bus name is
            // stored as it came.
            self->registrations_.push_back(service[0] == '/' ? std::string(sender) : std::string(service));
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // The object outlives stop_watcher(), and a second registration of the same path and interface
    // would fail, so a restart only takes the name again.
    if (!watcher_object_)
      watcher_object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
    watcher_name_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) { static_cast<std::promise<void>*>(data)->set_value(); },
        nullptr, &acquired, nullptr);
  });
  // Waits outside run(), because the callback that fulfils the promise is itself dispatched by the
  // loop thread.
  acquired.get_future().wait();
}

void BusPeer::stop_watcher() {
  run([this] {
    g_bus_unown_name(watcher_name_);
    // Zero tells the destructor that there is no name left to give up.
    watcher_name_ = 0;
  });
}

std::vector<std::string> BusPeer::registrations() {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::vector<std::string> BusPeer::signals() {
  std::lock_guard lock(mutex_);
  return signals_;
}

void BusPeer::clear_signals() {
  std::lock_guard lock(mutex_);
  signals_.clear();
}

std::future<Reply> BusPeer::call(const std::string& destination, const std::string& path,
                                 const std::string& interface, const std::string& method, GVariant* params) {
  // On the heap because the answer arrives after this function has returned; the callback deletes
  // it once the value is set.
  auto* promise = new std::promise<Reply>;
  std::future<Reply> future = promise->get_future();
  // Sinking a floating `params` gives this function a reference of its own, released below once
  // the call has been issued.
  GVariant* owned = params ? g_variant_ref_sink(params) : nullptr;
  run([&] {
    g_dbus_connection_call(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), owned, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<std::promise<Reply>*>(data);
          Reply reply;
          GError* error = nullptr;
          reply.value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) reply.error = error->message;
          g_clear_error(&error);
          p->set_value(std::move(reply));
          delete p;
        },
        promise);
  });
  if (owned) g_variant_unref(owned);
  return future;
}

std::future<Reply> BusPeer::get_property(const std::string& destination, const std::string& path,
                                         const std::string& interface, const std::string& name) {
  return call(destination, path, "org.freedesktop.DBus.Properties", "Get",
              g_variant_new("(ss)", interface.c_str(), name.c_str()));
}

}  // namespace tray_testing

namespace tray_testing {

bool pump_until(const std::function<bool()>& done, const std::function<void()>& frame) {
  return testing_support::eventually([&] {
    if (done()) return true;
    frame();
    return false;
  });
}

Reply await(std::future<Reply> future, const std::function<void()>& frame) {
  pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, frame);
  // The poll may have ended by timing out, and get() on an unready future would block, so that
  // case becomes an error reply.
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    Reply timeout;
    timeout.error = "no answer";
    return timeout;
  }
  return future.get();
}

}  // namespace tray_testing
