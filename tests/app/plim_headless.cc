// The program with a windowless front end, for start-up and lifecycle tests. Extra
// arguments, which the option parser ignores: "--headless-init-fail" makes the front end's
// init fail; "--headless-program-watchdog" keeps the console watchdog's own 3500 ms.
// Without it the watchdog waits a minute: on a busy machine the engine's teardown and the
// process exit after a stop signal can outlast 3500 ms, and the tests that stop the program
// check the order of its ending, not its speed. "--headless-lock-folder=<folder>" takes the
// single-instance lock there instead of in the user's own lock folder.
#include <cstring>
#include <string_view>

#include "app/plim_app.h"
#include "headless_frontend.h"

namespace {

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

// The text after `prefix` of the first argument that starts with it; empty when none does.
std::string_view argument_value(int argc, char** argv, std::string_view prefix) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, prefix.size()) == prefix) return arg.substr(prefix.size());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process_signals();
  PlimRunSettings settings;
  if (!has_argument(argc, argv, "--headless-program-watchdog")) settings.console_timeout_ms = 60000;
  settings.instance_lock_folder = argument_value(argc, argv, "--headless-lock-folder=");
  const bool fail_init = has_argument(argc, argv, "--headless-init-fail");
  return plim_main(
      argc, argv,
      [fail_init](uint32_t ui_backend) -> std::unique_ptr<plim::IFrontend> {
        if (ui_backend != 0) return nullptr;
        return std::make_unique<HeadlessFrontend>(fail_init);
      },
      settings);
}
