// The program entry: the console signals are blocked and SIGPIPE ignored while the process
// still has one thread, then the application runs its lifecycle.
#include "app/plim_app.h"
#include "webview/frontend.h"

int main(int argc, char** argv) {
  prepare_process_signals();
  return plim_main(argc, argv, &plim::make_frontend);
}
