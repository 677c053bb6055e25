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
#include "script/script_backend_select.h"

#include <mutex>
#include <unordered_set>

namespace {
std::mutex marked_mutex;
std::unordered_set<JSContext*>& marked_contexts() {
  static auto* set = new std::unordered_set<JSContext*>;
  return *set;
}

std::mutex worker_hooks_mutex;
QjsWorker::QjsWorker::ContextHook worker_context_hook;  // guarded by worker_hooks_mutex
std::function<void()> worker_aux_hook;                  // guarded by worker_hooks_mutex
bool worker_creation_allowed = true;                    // guarded by worker_hooks_mutex
}  // namespace

void install_app_module(std::shared_ptr<qjs::Context> context) {
  install_app_module(std::move(context), &ScriptHost::current_script_backend_name);
}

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

void install_workspace_module(std::shared_ptr<qjs::Context>) {}
void teardown_workspace_module(JSContext*) {}

void install_hwinfo_module(std::shared_ptr<qjs::Context>) {}
void install_system_monitor_module(std::shared_ptr<qjs::Context>) {}
void install_tracker_bindings(std::shared_ptr<qjs::Context>) {}

namespace QjsWorker {

void QjsWorker::setContextInitHook(ContextHook hook) {
  std::lock_guard lock(worker_hooks_mutex);
  worker_context_hook = std::move(hook);
}

QjsWorker::ContextHook QjsWorker::contextInitHook() {
  std::lock_guard lock(worker_hooks_mutex);
  return worker_context_hook;
}

void QjsWorker::setAuxContextHook(std::function<void()> hook) {
  std::lock_guard lock(worker_hooks_mutex);
  worker_aux_hook = std::move(hook);
}

void QjsWorker::setCreationAllowed(bool allowed) {
  std::lock_guard lock(worker_hooks_mutex);
  worker_creation_allowed = allowed;
}

bool QjsWorker::creationAllowed() {
  std::lock_guard lock(worker_hooks_mutex);
  return worker_creation_allowed;
}

void QjsWorker::shutdownAll() { setCreationAllowed(false); }
void QjsWorker::requestCloseAll() {}

}  // namespace QjsWorker
