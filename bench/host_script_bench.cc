// One benchmark script run as the main context's script of the whole front end (the logic
// thread with its 8 ms turn, the UI loop and a loaded page), beside the same script under
// script-runner and Node.js 20 in the same run. The script prints "<name> <figure>" lines
// (higher is faster) and ends with process.exit, as a host's main context outlives its
// work. Prints one table: the three figures and the host's ratios to the other two.
// Needs a display: run it under xvfb-run.
//
//   xvfb-run -a host_script_bench bench/fs_async_bench.js
//   xvfb-run -a host_script_bench bench/worker_bench.js
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/plim_manifest.h"
#include "diagnostics/engine_logger.h"
#include "engine/log_channel.h"
#include "nodecompat/core/exit_control.h"
#include "script/plim_in_process_endpoint.h"
#include "script/plim_script_dispatch.h"
#include "script/quickjs_mgr.h"
#include "script/quickjs_script_backend.h"
#include "script/script_backend_select.h"
#include "webview/webview_frontend.h"

namespace fs = std::filesystem;

namespace {

using Figures = std::vector<std::pair<std::string, double>>;

// A script that never exits would keep the window open for good.
constexpr auto kRunLimit = std::chrono::minutes(15);

// The page asks for the run once it has loaded, so the workload meets a running UI loop
// rather than the window's start-up.
constexpr const char* kPage =
    "<!doctype html><meta charset=\"utf-8\"><script>Plim.invoke('bench.run', {});</script>";

// Splits "<name> <figure>" lines; anything else is not a figure.
void add_figure(Figures& out, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos || space == 0) return;
  const std::string number(line.substr(space + 1));
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() && *end == '\0') out.emplace_back(std::string(line.substr(0, space)), value);
}

// The figures of one peer run (`program` then the script); its diagnostics pass through.
Figures run_peer(const std::string& program, const std::string& script) {
  Figures out;
  const std::string command = "'" + program + "' '" + script + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) add_figure(out, line);
  pclose(pipe);
  return out;
}

// Shared by the log hook (logic and worker threads), the exit handler, the front end's
// exit poll and the time limit.
struct HostRun {
  std::mutex mutex;
  std::condition_variable ended;
  Figures figures;
  bool exited = false;
  bool timed_out = false;
  int exit_code = 0;
};

// The console writes through the Node layer's log. Script lines become figures; warnings,
// errors and the worker registry's diagnostics go to stderr as they come.
void collect_console(int level, std::string_view text, void* user) {
  auto* run = static_cast<HostRun*>(user);
  const bool diagnostic = text.substr(0, 12) == "[QjsWorker] ";
  std::lock_guard lock(run->mutex);
  if (diagnostic || level >= NodeCompat::Qjs::kLogWarning) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    return;
  }
  add_figure(run->figures, text);
}

void on_script_exit(int code, void* user) {
  auto* run = static_cast<HostRun*>(user);
  std::lock_guard lock(run->mutex);
  if (run->exited) return;  // the first request decides the code
  run->exited = true;
  run->exit_code = code;
  run->ended.notify_all();
}

// Runs `script` in the host; false when the front end did not start, the script did not
// end within the limit or ended with a code other than 0.
bool run_in_host(const fs::path& script, HostRun& run) {
  const fs::path root = fs::temp_directory_path() / ("host_script_bench." + std::to_string(::getpid()));
  fs::create_directories(root / "app");
  fs::create_directories(root / "script");
  std::ofstream(root / "app" / "index.html") << kPage;
  std::ofstream(root / "script" / "main.js")
      << "import * as plim from 'plim';\n"
         "plim.registerHandler('bench.run', () => {\n"
         "  try {\n"
         "    require("
      << nlohmann::json(script.string()).dump()
      << ");\n"
         "  } catch (e) {\n"
         "    console.error(e && e.stack ? e.stack : String(e));\n"
         "    process.exit(1);\n"
         "  }\n"
         "  return true;\n"
         "});\n";
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  // The page's web process outlives the run by a moment and would write its shader cache
  // into the removed folder.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

  PlimManifest manifest;
  manifest.working_directory = root;
  manifest.permissions.insert("*");
  QuickjsMgr mgr;
  QuickjsScriptBackend backend(&mgr);
  plim::PlimScriptDispatch dispatch({"bench", 30000, 20000, {}});
  plim::WebViewFrontend frontend;
  // process.exit reaches the host as the application's exit does: recorded by the exit
  // handler, acted on by the logic thread's poll.
  NodeCompat::set_exit_handler(&on_script_exit, &run);

  plim::FrontendContext context;
  context.manifest = &manifest;
  context.script_dispatch = &dispatch;
  context.start_url = "app://index.html";
  context.start_script = [&] {
    backend.set_script_root(root / "script");
    backend.set_entry_script("main.js");
    if (!backend.before_init()) return false;
    // After the context exists (its set-up installs the host's log sink) and before the
    // page can ask for the run.
    NodeCompat::Qjs::set_log_hook(&collect_console, &run);
    auto [endpoint, made] = plim::create_in_process_endpoint("quickjs", 1, &backend);
    return made.ok && dispatch.start(endpoint, {"", 1, ""}).ok;
  };
  context.poll_script_exit = [&] {
    std::unique_lock lock(run.mutex);
    const bool exited = run.exited;
    lock.unlock();
    if (exited) frontend.request_quit();
  };

  bool started = frontend.before_init(context) && frontend.init();
  if (started) {
    std::thread limit([&] {
      std::unique_lock lock(run.mutex);
      if (run.ended.wait_for(lock, kRunLimit, [&] { return run.exited; })) return;
      run.timed_out = true;
      lock.unlock();
      frontend.request_quit();
    });
    frontend.run_main_loop();
    {
      std::lock_guard lock(run.mutex);
      run.exited = true;  // ends the time limit's wait
      run.ended.notify_all();
    }
    limit.join();
  }
  frontend.shutdown();
  dispatch.stop();
  NodeCompat::Qjs::set_log_hook(nullptr, nullptr);
  NodeCompat::set_exit_handler(nullptr, nullptr);
  fs::remove_all(root);
  if (!started) std::fprintf(stderr, "the front end did not start\n");
  if (run.timed_out) std::fprintf(stderr, "the script did not exit within %d minutes\n", int(kRunLimit.count()));
  if (run.exit_code != 0) std::fprintf(stderr, "the script exited with code %d\n", run.exit_code);
  return started && !run.timed_out && run.exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_script_bench <script.js>\n");
    return 2;
  }
  std::error_code ec;
  const fs::path script = fs::canonical(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "host_script_bench: cannot find %s\n", argv[1]);
    return 2;
  }
  // The peers' command lines quote the path in single quotes.
  if (script.string().find('\'') != std::string::npos) {
    std::fprintf(stderr, "host_script_bench: the script's path must not hold a single quote\n");
    return 2;
  }
  // The host's own log stays quiet unless something goes wrong.
  EngineLogger::GetInstance()->set_level("warn");

  // The peers first, before the front end starts its threads.
  const Figures runner = run_peer(HOST_BENCH_RUNNER, script.string());
  const Figures node = run_peer("node", script.string());
  HostRun host;
  const bool host_ok = run_in_host(script, host);

  const std::map<std::string, double> by_runner(runner.begin(), runner.end());
  const std::map<std::string, double> by_node(node.begin(), node.end());
  const auto figure = [](const std::map<std::string, double>& from, const std::string& name) {
    const auto it = from.find(name);
    return it == from.end() ? 0.0 : it->second;
  };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%s: figures as the script prints them (higher is faster); ratios are host / peer\n",
              script.filename().c_str());
  std::printf("%-28s %12s %14s %12s %12s %10s\n", "figure", "host", "script-runner", "node", "host/runner",
              "host/node");
  for (const auto& [name, value] : host.figures) {
    const double r = figure(by_runner, name);
    const double n = figure(by_node, name);
    std::printf("%-28s %12.1f %14.1f %12.1f %11.3fx %9.3fx\n", name.c_str(), value, r, n, ratio(value, r),
                ratio(value, n));
  }
  if (runner.empty()) std::printf("(script-runner printed no figures)\n");
  if (node.empty()) std::printf("(node printed no figures)\n");
  return host_ok && !host.figures.empty() ? 0 : 1;
}
