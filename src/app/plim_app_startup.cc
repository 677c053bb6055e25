// Start-up: the command line, the runtime configuration, the shipped script layout, the
// single-instance lock, the backends, the script dispatch and the platform commands, all
// handed to the front end in one context. Each refusal is one error line.
#include <filesystem>
#include <system_error>

#include "app/console_ctrl.h"
#include "app/dev_run.h"
#include "app/plim_app.h"
#include "app/plim_args.h"
#include "app/platform_services.h"
#include "app/single_instance.h"
#include "app/updater_sync.h"
#include "config/backend_names.h"
#include "config/config_mgr.h"
#include "config/runtime_config.h"
#include "content/ship_layout.h"
#include "diagnostics/engine_logger.h"
#include "diagnostics/log_text.h"
#include "nodecompat/core/exit_control.h"
#include "platform/folders/executable_path.h"
#include "script/plim_in_process_endpoint.h"
#include "script/plim_script_dispatch.h"
#include "script/script_backend.h"
#include "script/script_backend_select.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultInvokeTimeoutMs = 30000;
constexpr int64_t kStartupDeadlineMs = 20000;
// Both refusals of the script tree beside the executable are mended the same way: only the
// ship-layout tool makes that tree, and a script changed since needs a new one.
constexpr const char* kShipLayoutHint =
    " (run the ship-layout tool again: make_ship_layout <script folder> <executable folder>)";

// The configuration is compiled into the program, so every refusal of it is mended in the
// source tree, followed by a new build of the program.
constexpr const char* kConfigHint =
    "edit src/resources/config/runtime.json in the program's source tree, then rebuild the program (make build) "
    "and copy the new build/default/src/app/plim into the application's folder";

// Gives an empty path on failure instead of throwing; start_url_for_manifest tests for that.
fs::path current_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

}  // namespace

std::string start_url_for_manifest(const PlimManifest& manifest, const PlimArgs& args) {
  const std::string url = select_start_url(manifest, args.dev, args.dev_url, args.ui);
  if (url.size() >= 3 && url.find("://") != std::string::npos) return url;
  fs::path path(url);
  if (path.is_relative()) {
    fs::path base = manifest.working_directory;
    if (base.empty()) base = current_directory();
    if (base.empty()) return url;
    path = base / path;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return url;
  return "file://" + path.string();
}

// The order carries meaning: the manifest is filled from the configuration, then the ship layout,
// then the command line, and only then do the lock, the backends and the dispatch read it. A false
// return means the start was refused.
bool PlimApp::before_init() {
  const PlimArgs args = ParsePlimArgs(argc, argv);
  std::string message;
  // With both build kinds passed as true, any use of --dev-manifest and any non-empty --manifest
  // is refused here.
  if (!validate_plim_args(args, /*contract_build=*/true, /*shipping_build=*/true, &message)) {
    engine_log()->error("[PlimApp] {}", log_text(message));
    return false;
  }
  if (!args.ignored.empty()) {
    std::string ignored;
    for (const std::string& arg : args.ignored) ignored += (ignored.empty() ? "" : " ") + arg;
    engine_log()->warn("[PlimApp] command-line arguments ignored: {}; the options are {}", log_text(ignored),
                       plim_options_text());
  }
  dev = args.dev;
  smoke = args.smoke;

  ConfigMgr* config = ConfigMgr::GetInstance();
  if (config->load_failed) {
    engine_log()->error("[PlimApp] runtime.json 加载失败，contract 构建的 exe 中止启动。");
    engine_log()->error("[PlimApp] the start stopped: the program holds no readable runtime configuration; {}",
                        kConfigHint);
    return false;
  }
  if (!apply_runtime_config(config->GetConfig(), &manifest, &message)) {
    engine_log()->error("[PlimApp] .yelt/runtime.json is invalid: {}", log_text(message));
    engine_log()->error("[PlimApp] the start stopped at the member named above: {}", kConfigHint);
    return false;
  }
  // Assigned after the configuration is applied, so that step cannot decide it. Relative start
  // pages and the contract 1 script root are resolved from this directory.
  manifest.working_directory = current_directory();
  engine_log()->info("[PlimApp] runtime config applied (ui.backend={} script.backend={})",
                     ui_backend_name(manifest.ui_backend), script_backend_name(manifest.script_backend));

  const fs::path executable_dir = platform::executable_dir();
  if (executable_dir.empty()) {
    engine_log()->error("[PlimApp] cannot resolve the executable directory for the ship artifact layout");
    return false;
  }
  if (!resolve_ship_layout(executable_dir, &manifest, &message)) {
    engine_log()->error("[PlimApp] ship artifact layout rejected: {}{}", log_text(message), kShipLayoutHint);
    return false;
  }

  // These overrides follow the layout step so that the command line has the last word over it.
  if (!args.dev_url.empty()) manifest.dev_url = args.dev_url;
  // The parser turns dev on for a non-empty --dev-url, so this drops only an address that came
  // from the manifest.
  if (!dev) manifest.dev_url.clear();
  if (!args.ui.empty()) manifest.ui_entry = args.ui;
  if (!args.script.empty()) {
    // Under contract 2 the entry belongs to the verified artifact, so --script may only repeat it;
    // another value would name a script outside what was verified.
    if (manifest.artifact_contract == 2 && args.script != manifest.script_artifact.script_artifact_entry) {
      engine_log()->error("[PlimApp] --script cannot override a verified v2 artifact entry");
      engine_log()->error("[PlimApp] the start stopped: the packaged entry is {}; start without --script, or give "
                          "--script {}",
                          log_text(manifest.script_artifact.script_artifact_entry),
                          log_text(manifest.script_artifact.script_artifact_entry));
      return false;
    }
    manifest.script_entry = args.script;
  }
  if (dev && !prepare_dev_run(&manifest)) return false;
  // Runs after the dev preparation, which may still change the manifest.
  if (manifest.window.title.empty()) manifest.window.title = manifest.name;

  // start_verified_script later takes the generation and entry path from startup_artifact, so
  // under contract 2 nothing can start unless this load succeeds.
  if (manifest.artifact_contract == 2 && !load_startup_artifact(manifest, &startup_artifact, &message)) {
    engine_log()->error("[PlimApp] verified script/runtime artifacts rejected: {}{}", log_text(message),
                        kShipLayoutHint);
    return false;
  }

  // Taken before the updater sync and the backends, so a second copy leaves without having touched
  // either. A dev run locks on its development identity instead of the application id, so the two
  // exclude each other only if those strings are equal.
  if (!manifest.allow_multiple_instances) {
    const std::string identity = dev ? manifest.dev_instance.development_identity : manifest.id;
    instance_lock = std::make_unique<SingleInstanceLock>();
    if (!acquire_single_instance(instance_lock.get(), identity, manifest.dev_instance.data_root, &message,
                                 instance_lock_folder)) {
      engine_log()->error("[PlimApp] single-instance acquisition failed for {}: {}",
                          log_text(identity), log_text(message));
      // A prefix test on the text that acquire_single_instance writes for a busy lock. Rewording
      // that message there would silently drop this hint; other failures, such as a failed system
      // call, do not get it.
      if (message.rfind("another instance", 0) == 0)
        engine_log()->error("[PlimApp] the start stopped: another copy of {} runs and app.allowMultipleInstances "
                            "is false; close that copy, or set it to true: {}",
                            log_text(identity), kConfigHint);
      return false;
    }
  }

  updater_sync(argc, argv);
  install_console_ctrl_handler();
  if (!lock_backends()) return false;

  // Not tested for null, because lock_backends has just refused the start if no backend was
  // selected.
  IScriptBackend* backend = ScriptHost::current_script_backend();
  backend->set_args(argc, argv);
  // Contract 1 gives the backend its root and entry here: /opt/plim with "./scripts" becomes
  // /opt/plim/scripts. Contract 2 passes its entry path in the prepare request instead.
  if (manifest.artifact_contract == 1) {
    backend->set_script_root((manifest.working_directory / manifest.script_root_path).lexically_normal());
    backend->set_entry_script(manifest.script_entry);
  }

  // Both start methods send this name in their prepare request, so it must be the one the dispatch
  // below is built with. An empty manifest id falls back to "plim".
  if (manifest.dev_instance.present) {
    dispatch_instance_ = manifest.dev_instance.instance_name;
  } else {
    dispatch_instance_ = manifest.id.empty() ? "plim" : manifest.id;
  }
  script_dispatch = std::make_unique<plim::PlimScriptDispatch>(
      plim::PlimScriptDispatchOptions{dispatch_instance_, kDefaultInvokeTimeoutMs, kStartupDeadlineMs, {}});
  dispatch_enabled = true;

  platform_services = std::make_unique<PlimPlatformServices>(manifest);
  // The handlers, like the context callbacks below, capture `this`, so the app must outlive
  // whatever may still call them.
  platform_services->set_exit_handler([this] { request_quit("app.exit"); });
  platform_services->set_keep_alive_handler([this](bool keep_alive) {
    if (frontend) frontend->set_keep_alive(keep_alive);
    engine_log()->info("[PlimApp] keep alive on window closed: {}", keep_alive);
  });

  // The context carries plain pointers to members the app goes on owning; the dispatch and the
  // services are therefore created before it is filled.
  plim::FrontendContext context;
  context.manifest = &manifest;
  context.script_dispatch = script_dispatch.get();
  context.platform_services = platform_services.get();
  context.request_quit = [this](const char* reason) { request_quit(reason); };
  // The console control gets the request first; the ordinary quit is used only when on_stop_signal
  // returns false.
  context.request_bounded_quit = [this](const char* reason) {
    if (!PlimConsoleCtrl::on_stop_signal(reason)) request_quit(reason);
  };
  context.argc = argc;
  context.argv = argv;
  context.dev = dev;
  context.start_url = start_url_for_manifest(manifest, args);
  if (dispatch_enabled) {
    // The contract is read when the front end calls this, not now, and the result tells it whether
    // the script started.
    context.start_script = [this] {
      return manifest.artifact_contract == 2 ? start_verified_script() : start_project_script();
    };
  }
  context.on_reload_requested = [this] { request_quit("script-reload-requested"); };
  context.poll_script_exit = [this] { poll_script_exit(); };
  context.on_script_teardown_failed = [this] {
    // Writes 1 only over 0, so a teardown failure cannot hide an earlier code: after a failed
    // smoke probe the 20 stays.
    int32_t expected = 0;
    exit_code.compare_exchange_strong(expected, 1);
  };
  return frontend->before_init(context);
}

// Selects the script backend, then builds the front end and publishes it as the quit target.
// before_init uses both right after this call, so each failure here ends the start.
bool PlimApp::lock_backends() {
  const bool nodejs = manifest.script_backend == 1;
  if (!ScriptHost::select(nodejs ? ScriptHost::Kind::Nodejs : ScriptHost::Kind::Quickjs) ||
      ScriptHost::current_script_backend() == nullptr) {
    engine_log()->error("[PlimApp] selected embedded script backend is not available");
    engine_log()->error("[PlimApp] the start stopped: this program runs scripts only with quickjs; set "
                        "script.backend to \"quickjs\": {}",
                        kConfigHint);
    return false;
  }
  // Installed only for quickjs; exit_hook_registered records that it was done.
  if (!nodejs) {
    NodeCompat::set_exit_handler(&PlimApp::on_process_exit, this);
    exit_hook_registered = true;
  }
  // Cleared first, so no quit can reach a front end that is not built yet or that is dropped again
  // below.
  quit_target_.store(nullptr);
  frontend = frontend_factory_ ? frontend_factory_(manifest.ui_backend) : nullptr;
  if (!ui_backend_is_built(manifest.ui_backend)) {
    frontend.reset();  // the factory has said why this build has no such front end
    engine_log()->error("[PlimApp] the start stopped: this program shows its window only with the webview front "
                        "end; set ui.backend to \"webview\": {}",
                        kConfigHint);
    return false;
  }
  // Covers a missing factory as well as one that returned nothing.
  if (!frontend) return false;
  // Published before quit_requested is read. The other way round, a quit arriving between the two
  // steps could find no target and also be missed by the test.
  quit_target_.store(frontend.get());
  // A quit asked for before the front end existed (a console signal during start-up).
  if (quit_requested.load()) frontend->request_quit();
  engine_log()->info("[PlimApp] backends locked: ui={} script={}", frontend->name(),
                     script_backend_name(manifest.script_backend));
  return true;
}

// The contract 1 start: it initialises the backend, wraps it in an endpoint and has the dispatch
// start the manifest's entry script. Once the endpoint is ready, a further call returns true and
// starts nothing.
bool PlimApp::start_project_script() {
  if (!dispatch_enabled || !script_dispatch || manifest.artifact_contract != 1) return false;
  if (script_dispatch->is_endpoint_ready()) return true;
  IScriptBackend* backend = ScriptHost::current_script_backend();
  if (backend == nullptr) {
    engine_log()->error("[PlimApp] script backend is unavailable on the script owner");
    return false;
  }
  // A backend that fails to initialise is still taken through shutdown and then post_shutdown, in
  // that order, before the start is given up.
  if (!backend->before_init()) {
    engine_log()->error("[PlimApp] script backend '{}' before_init failed", backend->name());
    backend->shutdown();
    backend->post_shutdown();
    return false;
  }
  // The generation is a fixed 1 here and must match the 1 in the prepare request below; contract 1
  // loads no artifact that could supply one.
  auto [endpoint, selected] = plim::create_in_process_endpoint(backend->name(), 1, backend);
  if (!selected.ok || !endpoint) {
    engine_log()->error("[PlimApp] script endpoint selection failed: {} ({})", selected.code, selected.message);
    return false;
  }
  const plim::PlimScriptResult started =
      script_dispatch->start(endpoint, plim::PlimScriptPrepareRequest{dispatch_instance_, 1, manifest.script_entry});
  if (!started.ok) {
    engine_log()->error("[PlimApp] script endpoint start failed: {} ({})", started.code, started.message);
    return false;
  }
  // Kept only once the start has succeeded, so a failed attempt never replaces the member.
  script_endpoint = std::move(endpoint);
  return true;
}

// The contract 2 start. Unlike start_project_script it does not call the backend's before_init
// itself, and generation 0 is taken to mean that no artifact was loaded.
bool PlimApp::start_verified_script() {
  if (!dispatch_enabled || !script_dispatch || startup_artifact.generation == 0) return false;
  if (script_dispatch->is_endpoint_ready()) return true;
  IScriptBackend* backend = ScriptHost::current_script_backend();
  if (backend == nullptr) {
    engine_log()->error("[PlimApp] script backend is unavailable on the script owner");
    return false;
  }
  std::shared_ptr<plim::PlimInProcessEndpoint> endpoint =
      plim::make_in_process_endpoint(startup_artifact.generation, backend);
  // The endpoint and the request carry the same generation, both from startup_artifact, and the
  // entry is the path loaded there rather than manifest.script_entry.
  const plim::PlimScriptResult started = script_dispatch->start(
      endpoint,
      plim::PlimScriptPrepareRequest{dispatch_instance_, startup_artifact.generation, startup_artifact.entry_path.string()});
  if (!started.ok) {
    engine_log()->error("[PlimApp] verified in-process endpoint start failed: {} ({})", started.code,
                        log_text(started.message));
    return false;
  }
  script_endpoint = std::move(endpoint);
  return true;
}
