#include "script/native_module_installers.h"

#include <mutex>
#include <unordered_set>

namespace {
std::mutex marked_mutex;
std::unordered_set<JSContext*>& marked_contexts() {
  static auto* set = new std::unordered_set<JSContext*>;
  return *set;
}

}  // namespace

void install_cli11_module(std::shared_ptr<qjs::Context>, int, char**) {}
void install_app_module(std::shared_ptr<qjs::Context>) {}
void install_tray_module(std::shared_ptr<qjs::Context>) {}
void install_winreg_module(std::shared_ptr<qjs::Context>) {}
void install_dpapi_module(std::shared_ptr<qjs::Context>) {}
void install_clipboard_module(std::shared_ptr<qjs::Context>) {}
void pump_clipboard_events() {}
void clear_clipboard_callbacks() {}

bool take_marked_context(JSContext* ctx) {
  if (!ctx) return false;
  std::lock_guard lock(marked_mutex);
  return marked_contexts().erase(ctx) > 0;
}

void erase_marked_context(JSContext* ctx) {
  if (!ctx) return;
  std::lock_guard lock(marked_mutex);
  marked_contexts().erase(ctx);
}

void Tray::Qjs::collect_retired() {}
void Tray::Qjs::clear_callbacks() {}

void install_sqlite_module(std::shared_ptr<qjs::Context>) {}
void install_process_module(std::shared_ptr<qjs::Context>) {}
void install_workspace_module(std::shared_ptr<qjs::Context>) {}
void teardown_sqlite_module(JSContext*) {}
void teardown_process_module(JSContext*) {}
void teardown_workspace_module(JSContext*) {}

void install_hwinfo_module(std::shared_ptr<qjs::Context>) {}
void install_system_monitor_module(std::shared_ptr<qjs::Context>) {}
void install_tracker_bindings(std::shared_ptr<qjs::Context>) {}
