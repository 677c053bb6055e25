// The program's own entry for the page tests, with a console watchdog of a minute: on a busy
// machine the web view's teardown after a stop signal can outlast the 3500 ms the program
// gives it, and these tests check that the run ends in order, not how fast. The watchdog's
// own bound is checked by the lifecycle tests, and by the page tests that pass
// "--page-program-watchdog" (which the option parser ignores): a run the watchdog must end.
#include <cstring>

#include "app/plim_app.h"
#include "webview/frontend.h"

int main(int argc, char** argv) {
  prepare_process_signals();
  bool own_watchdog = false;
  for (int i = 1; i < argc; ++i) own_watchdog = own_watchdog || std::strcmp(argv[i], "--page-program-watchdog") == 0;
  PlimRunSettings settings;
  if (!own_watchdog) settings.console_timeout_ms = 60000;
  return plim_main(argc, argv, &plim::make_frontend, settings);
}
