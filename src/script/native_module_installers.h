#pragma once

// The installers and per-frame services of the program's own script modules, as the
// script host calls them. The desktop, storage, hardware, analytics and worker modules
// each fill their part in their own target when they are built; until then these are
// the no-op forms (the modules are simply absent from the script world).
#include <functional>
#include <memory>

#include "engine/qjs_fwd.h"
#include "nodecompat/worker/qjs_worker.h"  // the worker registry's hooks and admission

// The host's services in the Node layer's builtin registry (the system HTTP client): their
// builder and loop slots, filled once before the first context exists. The Node layer
// only keeps the slots; the host, which owns these modules, fills them.
void register_host_builtins();

// Desktop modules.
void install_cli11_module(std::shared_ptr<qjs::Context> context, int argc, char** argv);
void install_app_module(std::shared_ptr<qjs::Context> context);
void install_tray_module(std::shared_ptr<qjs::Context> context);
void install_winreg_module(std::shared_ptr<qjs::Context> context);
void install_dpapi_module(std::shared_ptr<qjs::Context> context);
void install_clipboard_module(std::shared_ptr<qjs::Context> context);
void pump_clipboard_events();
void clear_clipboard_callbacks();
// The app module's process-wide set of marked contexts (nothing adds to it).
bool take_marked_context(JSContext* ctx);
void erase_marked_context(JSContext* ctx);

namespace Tray::Qjs {
void collect_retired();
// Runs the trays' pending bus events (clicks, menu choices), right after collect_retired.
void dispatch_events();
void clear_callbacks();
}  // namespace Tray::Qjs

// Storage, process and workspace modules.
void install_sqlite_module(std::shared_ptr<qjs::Context> context);
void install_process_module(std::shared_ptr<qjs::Context> context);
void install_workspace_module(std::shared_ptr<qjs::Context> context);
void teardown_sqlite_module(JSContext* ctx);
void teardown_process_module(JSContext* ctx);
void teardown_workspace_module(JSContext* ctx);

// Hardware, monitoring and analytics modules.
void install_hwinfo_module(std::shared_ptr<qjs::Context> context);
void install_system_monitor_module(std::shared_ptr<qjs::Context> context);
void install_tracker_bindings(std::shared_ptr<qjs::Context> context);
