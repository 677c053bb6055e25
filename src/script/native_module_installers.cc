/*
 * Fills the Node layer's slots for the system HTTP client, passes the app module the function that
 * names the current script backend, and keeps a mutex-guarded set of context pointers.
 */
#include "script/native_module_installers.h"

// The clipboard, hotkey and tray modules come from modules_desktop.
#include "modules/desktop/app_module.h"
#include "modules/desktop/cli11_module.h"
#include "modules/desktop/clipboard_module.h"
#include "modules/desktop/dpapi_module.h"
#include "modules/desktop/winreg_module.h"
#include "modules/desktop/tray_module.h"
// The service modules come from modules_services.
#include "modules/services/sqlite_module.h"
#include "modules/system_http/system_http_module.h"
#include "nodecompat/install/builtin_registry.h"
#include "script/script_backend_select.h"

#include <mutex>
#include <unordered_set>

namespace {
std::mutex marked_mutex;
std::unordered_set<JSContext*>& marked_contexts() {
  // Allocated once and not deleted, so the set stays usable during static destruction at exit. The
  // function takes no lock itself: callers must hold marked_mutex while they use the reference.
  static auto* set = new std::unordered_set<JSContext*>;
  return *set;
}

}  // namespace

void register_host_builtins() {
  static std::once_flag filled;
  // Repeated calls do nothing, and a concurrent caller waits until the slots are filled.
  std::call_once(filled, [] {
    NodeCompat::Qjs::set_builtin_builder("system_http", [](const std::shared_ptr<qjs::Context>& c, int, char**) {
      return NodeCompat::Qjs::build_system_http_request(c);
    });
    NodeCompat::Qjs::install_system_http_loop_hooks();
  });
}

void install_app_module(std::shared_ptr<qjs::Context> context) {
  // Picks the two-argument overload, so it does not recurse.
  install_app_module(std::move(context), &ScriptHost::current_script_backend_name);
}

bool take_marked_context(JSContext* ctx) {
  if (!ctx) return false;
  std::lock_guard lock(marked_mutex);
  // Test and removal share one lock, so of two racing callers only one gets true.
  return marked_contexts().erase(ctx) > 0;
}

void erase_marked_context(JSContext* ctx) {
  if (!ctx) return;
  std::lock_guard lock(marked_mutex);
  marked_contexts().erase(ctx);
}

// install_hwinfo_module comes from modules_hardware, install_system_monitor_module from monitor,
// install_tracker_bindings from analytics.
