// Invoke round trips through the script dispatch, the in-process endpoint and the engine
// backend to a script handler: round trips per second and median latency, for a handler
// that answers at once and one that answers with a promise. The calling thread plays the
// logic thread and turns the owner loop as the front end does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "nodecompat/core/exit_control.h"
#include "script/plim_in_process_endpoint.h"
#include "script/plim_script_dispatch.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_script_backend.h"
#include "script/script_backend_select.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Does nothing and returns, so a call to it leaves the benchmark process running.
void ignore_exit(int, void*) {}

// Sends one invoke at a time: the next goes out only after the previous answer has arrived, so the
// rate reflects latency and not parallel throughput.
void measure(plim::PlimScriptDispatch& dispatch, const char* handler, int rounds) {
  std::vector<double> latencies_us;
  latencies_us.reserve(rounds);
  const auto begin = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Empty means the answer is still pending. The callback writes here through a reference, so
    // the pump loop must not be left before it has run, or the reference would dangle.
    std::optional<plim::PlimScriptResult> result;
    const auto sent = Clock::now();
    dispatch.invoke(std::to_string(i), handler, "{\"n\":1}", [&](plim::PlimScriptResult r) { result = std::move(r); },
                    0);
    while (!result) dispatch.owner_pump_pending_jobs();
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    // A failed answer ends this handler's measurement without figures; main still goes on to the
    // next handler.
    if (!result->ok) {
      std::printf("%s failed: %s %s\n", handler, result->code.c_str(), result->message.c_str());
      return;
    }
  }
  // Covers the whole loop, including the bookkeeping between rounds, so the rate is not simply the
  // inverse of the median.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // Only the middle element has to be in its sorted place, so a full sort is not needed. With
  // 20000 rounds that is index 10000; rounds is at least 1, which keeps the index valid.
  std::nth_element(latencies_us.begin(), latencies_us.begin() + rounds / 2, latencies_us.end());
  std::printf("%-8s %7d round trips  %10.0f per second  median %7.2f us\n", handler, rounds, rounds / seconds,
              latencies_us[rounds / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max turns that into one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const fs::path root = fs::temp_directory_path() / ("script_invoke_bench." + std::to_string(::getpid()));
  fs::create_directories(root);
  // The file is written and closed within this statement, before the backend is told to use it.
  // Both handlers echo their payload; only the async one answers through a promise.
  std::ofstream(root / "main.js") << "import * as plim from 'plim';\n"
                                     "plim.registerHandler('sync', (p) => p);\n"
                                     "plim.registerHandler('promise', async (p) => p);\n";

  NodeCompat::set_exit_handler(&ignore_exit, nullptr);
  QuickjsMgr mgr;
  QuickjsScriptBackend backend(&mgr);
  backend.set_script_root(root);
  backend.set_entry_script("main.js");
  if (!backend.before_init()) {
    std::printf("the script world did not start\n");
    return 1;
  }
  {
    // The enclosing block ends the dispatch and the endpoint handle before the backend they work
    // with, and before the script folder is removed.
    plim::PlimScriptDispatch dispatch({"bench", 30000, 20000, {}});
    auto [endpoint, made] = plim::create_in_process_endpoint("quickjs", 1, &backend);
    // The order matters and short-circuits: the endpoint must exist before start, and owner_init
    // runs only after start has succeeded.
    if (!made.ok || !dispatch.start(endpoint, {"bench", 1, ""}).ok || !dispatch.owner_init()) {
      std::printf("the endpoint did not start\n");
      return 1;
    }
    measure(dispatch, "sync", rounds);
    measure(dispatch, "promise", rounds);
    // By now each successful round has consumed its answer, so no callback into a finished measure
    // call is outstanding from them.
    dispatch.owner_shutdown();
    dispatch.owner_post_shutdown();
  }
  fs::remove_all(root);
  return 0;
}
