// The program with a windowless front end, for start-up and lifecycle tests. Extra
// arguments, which the option parser ignores: "--headless-init-fail" makes the front end's
// init fail.
#include <cstring>

#include "app/plim_app.h"
#include "headless_frontend.h"

int main(int argc, char** argv) {
  prepare_process_signals();
  bool fail_init = false;
  for (int i = 1; i < argc; ++i) fail_init = fail_init || std::strcmp(argv[i], "--headless-init-fail") == 0;
  return plim_main(argc, argv, [fail_init](uint32_t ui_backend) -> std::unique_ptr<plim::IFrontend> {
    if (ui_backend != 0) return nullptr;
    return std::make_unique<HeadlessFrontend>(fail_init);
  });
}
