// Page-to-script-to-page invoke round trips through the whole front end: the page's
// Plim.invoke, the page bridge, the logic thread (a turn every 8 ms), the script dispatch
// and a QuickJS handler, and back through the UI tick (every 16 ms). Prints round trips per
// second and the latency distribution, one at a time and 64 at a time, next to what the two
// periods allow. Needs a display: run it under xvfb-run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/plim_manifest.h"
#include "script/plim_in_process_endpoint.h"
#include "script/plim_script_dispatch.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_script_backend.h"
#include "script/script_backend_select.h"
#include "webview/webview_frontend.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The page runs the rounds and hands its measurements to the "bench.report" command.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const rounds = ROUNDS;
  const single = [];
  for (let i = 0; i < rounds; ++i) {
    const t = performance.now();
    await Plim.invoke('echo', {i});
    single.push(performance.now() - t);
  }
  const batches = Math.max(1, Math.floor(rounds / 64));
  const batched = [];
  const start = performance.now();
  for (let b = 0; b < batches; ++b) {
    await Promise.all(Array.from({length: 64}, (_, i) => {
      const t = performance.now();
      return Plim.invoke('echo', {i}).then(() => batched.push(performance.now() - t));
    }));
  }
  const batchedMs = performance.now() - start;
  await Plim.invoke('bench.report', {single, batched, batchedMs});
})();
</script>)";

class ReportCommand : public plim::IPlatformServices {
 public:
  bool handle_command_text(const std::string& name, const std::string& payload, std::string* result,
                           std::string*) override {
    if (name != "bench.report") return false;
    report = json::parse(payload);
    *result = "true";
    if (quit) quit();
    return true;
  }
  bool handle_async_command_text(const std::string&, const std::string&, Completion) override { return false; }
  void pump_ui() override {}
  void shutdown() override {}

  json report;
  std::function<void()> quit;
};

void print_line(const char* label, std::vector<double> ms, double seconds) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-10s %5zu round trips  %8.1f per second  latency ms: mean %5.2f  p50 %5.2f  p90 %5.2f  p99 %5.2f  "
              "max %5.2f\n",
              label, ms.size(), ms.size() / seconds, sum / ms.size(), at(0.5), at(0.9), at(0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const fs::path root = fs::temp_directory_path() / ("page_round_trip_bench." + std::to_string(::getpid()));
  fs::create_directories(root / "app");
  fs::create_directories(root / "script");
  std::string page = kPage;
  page.replace(page.find("ROUNDS"), 6, std::to_string(rounds));
  std::ofstream(root / "app" / "index.html") << page;
  std::ofstream(root / "script" / "main.js") << "import * as plim from 'plim';\n"
                                                "plim.registerHandler('echo', (p) => p);\n";
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  PlimManifest manifest;
  manifest.working_directory = root;
  manifest.permissions.insert("*");
  QuickjsMgr mgr;
  QuickjsScriptBackend backend(&mgr);
  plim::PlimScriptDispatch dispatch({"bench", 30000, 20000, {}});
  ReportCommand command;
  plim::WebViewFrontend frontend;
  command.quit = [&] { frontend.request_quit(); };

  plim::FrontendContext context;
  context.manifest = &manifest;
  context.script_dispatch = &dispatch;
  context.platform_services = &command;
  context.start_url = "app://index.html";
  context.start_script = [&] {
    backend.set_script_root(root / "script");
    backend.set_entry_script("main.js");
    if (!backend.before_init()) return false;
    auto [endpoint, made] = plim::create_in_process_endpoint("quickjs", 1, &backend);
    return made.ok && dispatch.start(endpoint, {"", 1, ""}).ok;
  };
  if (!frontend.before_init(context) || !frontend.init()) {
    std::printf("the front end did not start\n");
    return 1;
  }
  frontend.run_main_loop();
  frontend.shutdown();
  dispatch.stop();
  fs::remove_all(root);

  if (command.report.is_null()) {
    std::printf("the page did not report\n");
    return 1;
  }
  const auto single = command.report["single"].get<std::vector<double>>();
  const auto batched = command.report["batched"].get<std::vector<double>>();
  double single_ms = 0;
  for (double v : single) single_ms += v;
  print_line("one", single, single_ms / 1000);
  print_line("64 at once", batched, command.report["batchedMs"].get<double>() / 1000);
  // One at a time, the page sends its next invoke as soon as an answer arrives, which is at
  // a UI tick; the logic thread takes it within 8 ms and the answer leaves at the next tick:
  // one 16 ms tick per round trip (62.5 per second) while a turn stays shorter than a tick,
  // 8 + 16 = 24 ms at worst. 64 at once: one flush of at most 64 answers per 16 ms tick
  // bounds the rate at 4000 per second. The page's clock counts whole milliseconds.
  std::printf("periods allow: one at a time 16 ms each (62.5/s), at worst 24 ms; 64 at once at most 4000/s\n");
  return 0;
}
