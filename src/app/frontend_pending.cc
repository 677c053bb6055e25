// Stands in for the web-view front end's factory until the web view layer provides it.
#include "diagnostics/engine_logger.h"
#include "webview/frontend.h"

namespace plim {

std::unique_ptr<IFrontend> make_frontend(uint32_t ui_backend) {
  engine_log()->error("[PlimApp] ui backend {} is not built into this program", ui_backend);
  return nullptr;
}

}  // namespace plim
