// The program entry. Until the application lifecycle arrives it runs the first steps of
// start-up: log, check the command line, load and apply the runtime configuration.
#include <string>

#include "app/plim_args.h"
#include "common/plim_manifest.h"
#include "config/backend_names.h"
#include "config/config_mgr.h"
#include "config/runtime_config.h"
#include "diagnostics/crash_mgr_linux.h"
#include "diagnostics/engine_logger.h"

namespace {

int start(int argc, char** argv) {
  const PlimArgs args = ParsePlimArgs(argc, argv);
  std::string message;
  if (!validate_plim_args(args, /*contract_build=*/true, /*shipping_build=*/true, &message)) {
    engine_log()->error("[PlimApp] {}", message);
    return 1;
  }

  ConfigMgr* config = ConfigMgr::GetInstance();
  if (config->load_failed) {
    engine_log()->error("[PlimApp] runtime.json 加载失败，contract 构建的 exe 中止启动。");
    return 1;
  }
  PlimManifest manifest;
  if (!apply_runtime_config(config->GetConfig(), &manifest, &message)) {
    engine_log()->error("[PlimApp] .yelt/runtime.json is invalid: {}", message);
    return 1;
  }
  engine_log()->info("[PlimApp] runtime config applied (ui.backend={} script.backend={})",
                     ui_backend_name(manifest.ui_backend), script_backend_name(manifest.script_backend));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  engine_log()->info("[App] start");
  CrashMgr_Linux* crash_mgr = CrashMgr_Linux::GetInstance();
  crash_mgr->before_init();
  const int exit_code = start(argc, argv);
  crash_mgr->shutdown();
  return exit_code;
}
