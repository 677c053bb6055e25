// The script world's construction: the context with the Node layer, every native module
// of the host in its fixed order, the script folders, the shims and the entry module.
#include <atomic>
#include <exception>

#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "nodecompat/core/loop_turn.h"
#include "nodecompat/core/process_exit.h"
#include "nodecompat/core/script_gate.h"
#include "nodecompat/install/node_compat_install.h"
#include "nodecompat/install/node_module_loader.h"
#include "platform/folders/executable_path.h"
#include "engine/engine_hooks.h"
#include "engine/log_channel.h"
#include "engine/qjs.h"
#include "engine/qjs_context_host.h"
#include "engine/stack_limit.h"
#include "engine/timing.h"
#include "engine/value_to_string.h"
#include "engine/web_api_env.h"
#include "script/native_module_installers.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_mgr_internal.h"

namespace fs = std::filesystem;

namespace {
std::atomic<bool> node_console_ctrl_handler_enabled{true};

void install_main_context_modules(const std::shared_ptr<qjs::Context>& context) {
  install_hwinfo_module(context);
  install_system_monitor_module(context);
  install_tracker_bindings(context);
}

void install_worker_context_modules(const std::shared_ptr<qjs::Context>& context) {
  install_hwinfo_module(context);
  install_dpapi_module(context);
}
}  // namespace

void set_node_console_ctrl_handler_enabled(bool enabled) { node_console_ctrl_handler_enabled.store(enabled); }

namespace quickjs_mgr {

ScriptError take_script_error(JSContext* ctx) {
  ScriptError error;
  qjs::Value ex(ctx, JS_GetException(ctx));
  error.text = NodeCompat::Qjs::value_to_string(ex);
  try {
    if (ex.isObject()) {
      qjs::Value stack = ex["stack"];
      // The host's lines give the error's text and then its frames.
      if (stack.toBool()) {
        error.stack = NodeCompat::Qjs::error_stack_frames(error.text, NodeCompat::Qjs::value_to_string(stack));
      }
      // The engine ends a stack with a line feed, which a log record would show escaped.
      while (!error.stack.empty() && error.stack.back() == '\n') error.stack.pop_back();
    }
  } catch (const qjs::exception&) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
  return error;
}

void log_script_exception(JSContext* ctx) {
  const ScriptError error = take_script_error(ctx);
  if (!error.stack.empty()) engine_log()->error("[Qjs] Exception: {}\n{}",
                                                log_text(error.text), log_lines(error.stack));
}

void log_entry_refused(const std::string& entry) {
  engine_log()->error("[Qjs] the application did not start because {} could not be loaded (the exception above): "
                      "fix it in the script folder and run the ship-layout tool again",
                      log_text(entry));
}

void log_native_exception(const std::exception& e) { engine_log()->error("[Qjs] Exception: {}", log_text(e.what())); }

bool drop_exit_unwind(JSContext* ctx) {
  if (!NodeCompat::Qjs::exit_taken(ctx)) return false;
  // Only the unwinding error itself: a script error after the exit (a failing shutdown)
  // is still one.
  JSValue error = JS_GetException(ctx);
  if (JS_IsUncatchableError(error)) {
    JS_FreeValue(ctx, error);
    return true;
  }
  JS_Throw(ctx, error);
  return false;
}

bool script_exiting(JSContext* ctx) { return !NodeCompat::Qjs::may_run_script(ctx); }

fs::path executable_path_from(const char* argv0) {
  fs::path exe = platform::executable_path();
  return exe.empty() ? fs::absolute(fs::u8path(argv0)) : exe;
}

}  // namespace quickjs_mgr

using namespace quickjs_mgr;

QuickjsMgr::QuickjsMgr() = default;

QuickjsMgr::~QuickjsMgr() {
  try {
    teardown_modules();
  } catch (...) {
  }
}

void QuickjsMgr::set_args(int count, char** values) {
  argc = count;
  argv = values;
}

void QuickjsMgr::set_entry_script(std::string name) {
  if (!name.empty()) entry_script = std::move(name);
}

void QuickjsMgr::set_event_emitter(ScriptEventEmitter emitter) { event_emitter = std::move(emitter); }

bool QuickjsMgr::set_text_pair(std::string, std::string) { return false; }

void QuickjsMgr::set_verified_root(const fs::path& root) { verified_root_ = root; }

bool QuickjsMgr::before_init() {
  NodeCompat::Qjs::set_log_hook(&engine_log_sink, nullptr);
  auto log = engine_log();
  log->info("[Qjs] Prepare quickjs runtime and context");
  log->info("[Qjs] start bind nodejs");

  // The context factory installs (and later removes) the Node layer through these hooks.
  set_engine_hooks(NodeCompat::Qjs::node_compat_engine_hooks());
  register_host_builtins();
  context_host = std::make_unique<QjsContextHost>();
  QjsRuntimeOptions options;
  options.argc = argc;
  options.argv = argv;
  options.node_compat = true;
  if (script_root_explicit) options.module_root = script_root;
  options.console_ctrl_handler = node_console_ctrl_handler_enabled.load();
  options.label = "main";
  options.context_init_hook = &install_main_context_modules;
  QjsWorker::QjsWorker::setContextInitHook(&install_worker_context_modules);

  if (!context_host->create(options)) {
    log->error("[Qjs] Failed to initialize node-compatible runtime");
    return false;
  }
  runtime = context_host->runtime;
  context = context_host->context;
  if (!runtime || !context) {
    log->error("[Qjs] Node-compatible runtime returned null context");
    return false;
  }
  apply_main_stack_limit(runtime->rt);

  install_bridge();
  log->info("[Qjs] start bind cli11");
  install_cli11_module(context, argc, argv);
  log->info("[Qjs] start bind app");
  install_app_module(context);
  if (!cli_mode) {
    log->info("[Qjs] start bind tray");
    install_tray_module(context);
  }
  log->info("[Qjs] start bind winreg");
  install_winreg_module(context);
  log->info("[Qjs] start bind dpapi");
  install_dpapi_module(context);
  log->info("[Qjs] start bind clipboard");
  install_clipboard_module(context);
  log->info("[Qjs] start bind timing (performance{})", cli_mode ? "" : " / rAF");
  install_timing(context, !cli_mode);
  if (!cli_mode) install_web_api_env(context);

  log->info("[Qjs] start load script");
  find_script_dirs();
  if (!cli_mode) load_shims({"web_api_shim.js"});

  fs::path module_root = !script_root.empty() ? script_root
                         : !script_dirs.empty() ? script_dirs.front()
                                                : fs::current_path();
  NodeCompat::Qjs::set_module_root(context, module_root);
  // A verified start: require loads disk files only below the same roots as the entry,
  // the shims and ES imports.
  if (!allowed_roots_.empty()) NodeCompat::Qjs::set_allowed_module_roots(context, allowed_roots_);
  qjs::set_module_base_directory(fs::weakly_canonical(module_root));
  context->moduleProvider = [this](std::string_view name) { return load_module(name); };

  try {
    read_entry_exports();
  } catch (const qjs::exception& e) {
    // An exit at the entry's top level: the run goes on to the quit it asked for.
    if (drop_exit_unwind(e.context())) return true;
    const ScriptError error = take_script_error(e.context());
    log->error("[Qjs] Exception while loading {}: {}", log_text(entry_script), log_text(error.text));
    if (!error.stack.empty()) log->error("{}", log_lines(error.stack));
    // An entry written as CommonJS fails on its first use of module or exports: say why.
    if (error.text == "ReferenceError: module is not defined" || error.text == "ReferenceError: exports is not defined")
      log->error("[Qjs] the entry {} is an ES module, where CommonJS's module and exports do not exist (export "
                 "function init() {{ ... }} instead)",
                 log_text(entry_script));
    log_entry_refused(entry_script);
    return false;
  } catch (const std::exception& e) {
    log->error("[Qjs] Exception while loading {}: {}", log_text(entry_script), log_text(e.what()));
    log_entry_refused(entry_script);
    return false;
  }
  log->info("[Qjs] Successfully loaded JS env before QuickjsMgr.init()");
  return true;
}

void QuickjsMgr::read_entry_exports() {
  qjs::Value ns = loadModuleExports(entry_script);
  pump_pending_jobs();
  init_fn = ns["init"];
  update_fn = ns["update"];
  render_fn = ns["render"];
  shutdown_fn = ns["shutdown"];
  on_event_fn = ns["on_event"];
  run_fn = ns["run"];
  if (run_fn.isUndefined()) run_fn = ns["start"];
  // Without init nothing of the entry runs at start: often an entry written as CommonJS,
  // whose module.exports the host never reads.
  if (!present(init_fn))
    engine_log()->warn("[Qjs] the entry {} exports no init function, so none runs at start (an entry is an ES "
                       "module: export function init() {{ ... }})",
                       log_text(entry_script));
}
