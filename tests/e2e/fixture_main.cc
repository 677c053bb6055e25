// The program's own entry for the page tests, with a console watchdog of a minute: on a busy
// machine the web view's teardown after a stop signal can outlast the 3500 ms the program
// gives it, and these tests check that the run ends in order, not how fast. The watchdog's
// own bound is checked by the lifecycle tests.
#include "app/plim_app.h"
#include "webview/frontend.h"

int main(int argc, char** argv) {
  prepare_process_signals();
  set_console_timeout_for_testing(60000);
  return plim_main(argc, argv, &plim::make_frontend);
}
