// The program with a windowless front end, for start-up and lifecycle tests. Extra
// arguments, which the option parser ignores: "--headless-init-fail" makes the front end's
// init fail; "--headless-program-watchdog" keeps the console watchdog's own 3500 ms.
// Without it the watchdog waits a minute: on a busy machine the engine's teardown and the
// process exit after a stop signal can outlast 3500 ms, and the tests that stop the program
// check the order of its ending, not its speed.
#include <cstring>

#include "app/plim_app.h"
#include "headless_frontend.h"

namespace {

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process_signals();
  const int64_t watchdog_ms =
      has_argument(argc, argv, "--headless-program-watchdog") ? PlimConsoleCtrl::kDefaultTimeoutMs : 60000;
  const bool fail_init = has_argument(argc, argv, "--headless-init-fail");
  return plim_main(
      argc, argv,
      [fail_init](uint32_t ui_backend) -> std::unique_ptr<plim::IFrontend> {
        if (ui_backend != 0) return nullptr;
        return std::make_unique<HeadlessFrontend>(fail_init);
      },
      watchdog_ms);
}
