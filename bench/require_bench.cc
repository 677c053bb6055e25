// require benchmark: a 500-module CommonJS graph and one large module, loaded through
// the Node layer's require and through Node.js 20 on the same machine.
//
//   require_bench
//
// Prints milliseconds per load (median of several runs, each in a fresh context or
// process).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nodecompat/install/node_compat_install.h"
#include "engine/qjs.h"

namespace {

namespace fs = std::filesystem;
// Modules are numbered like a binary heap: module i requires 2i + 1 and 2i + 2, so m0 reaches all
// 500 through nine levels.
constexpr int kModules = 500;
// Odd, so the median is a real middle sample: index 7 / 2 = 3 of the sorted runs.
constexpr int kRuns = 7;

// The temporary stream closes at the end of the statement, so the text has left its buffer when
// the function returns.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

fs::path make_fixture() {
  const fs::path dir = fs::temp_directory_path() / ("require_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "node_modules/dep");
  write(dir / "node_modules/dep/package.json", R"({"main": "lib/main.js"})");
  fs::create_directories(dir / "node_modules/dep/lib");
  write(dir / "node_modules/dep/lib/main.js", "module.exports = (x) => x + 1;\n");
  // Each module also requires dep, so one load exercises a package.json main lookup once and
  // repeated requires of an already loaded package after that.
  for (int i = 0; i < kModules; ++i) {
    std::string text = "const dep = require('dep');\nlet sum = dep(" + std::to_string(i) + ");\n";
    for (int child : {2 * i + 1, 2 * i + 2}) {
      // The bound shapes the last levels: m249 requires only m499, because 500 is out of range,
      // and m250 onwards are leaves.
      if (child < kModules) text += "sum += require('./m" + std::to_string(child) + "').sum;\n";
    }
    text += "exports.sum = sum;\n";
    write(dir / ("m" + std::to_string(i) + ".js"), text);
  }
  // The opposite load to the graph: one file to find, with 20,000 function expressions to parse
  // and export.
  std::string big;
  for (int i = 0; i < 20000; ++i) {
    big += "exports.f" + std::to_string(i) + " = function (a, b) { const c = a * " + std::to_string(i) +
           "; return c + b + '" + std::to_string(i) + "'.length; };\n";
  }
  write(dir / "big.js", big);
  return dir;
}

// Takes its own copy, so sorting leaves the caller's order alone. The vector must not be empty;
// both callers pass kRuns samples.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every run builds a new runtime and context, so no module loaded by an earlier run is reused.
// Installing the Node layer stays outside the timer, just as node's own process start does on the
// other side.
double ours(const fs::path& dir, const char* specifier) {
  std::vector<double> runs;
  for (int r = 0; r < kRuns; ++r) {
    auto runtime = std::make_shared<qjs::Runtime>();
    auto context = std::make_shared<qjs::Context>(runtime);
    NodeCompat::Qjs::install_node_compat(context, 0, nullptr, dir, false);
    const std::string script = std::string("require('") + specifier + "')";
    const auto start = std::chrono::steady_clock::now();
    context->eval(script, "<bench>");
    // The clock is read before the uninstall below, which keeps teardown out of the figure.
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    NodeCompat::Qjs::uninstall_node_compat(context);
  }
  return median(runs);
}

// The child times the require itself and prints nanoseconds / 1e6, so shell and process start are
// not counted. One failed run gives -1 for the whole measurement.
double node(const fs::path& dir, const char* specifier) {
  std::vector<double> runs;
  for (int r = 0; r < kRuns; ++r) {
    const std::string command = "cd '" + dir.string() +
                                "' && node -e \"const t = process.hrtime.bigint(); require('" + specifier +
                                "'); console.log(Number(process.hrtime.bigint() - t) / 1e6)\" 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    double ms = -1;
    // With no number on the pipe, as when the shell finds no node, ms is -1. The pipe is still
    // closed before the function returns.
    if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
    ::pclose(pipe);
    if (ms < 0) return -1;
    runs.push_back(ms);
  }
  return median(runs);
}

}  // namespace

int main() {
  const fs::path dir = make_fixture();
  std::printf("require benchmark (median of %d cold loads, ms)\n", kRuns);
  for (const auto& [label, specifier] : {std::pair{"500-module graph", "./m0"}, std::pair{"large module (20000 "
                                                                                           "functions, 1.7 MB)",
                                                                                           "./big"}}) {
    const double a = ours(dir, specifier);
    const double b = node(dir, specifier);
    if (b < 0) {
      std::printf("%-40s ours %8.2f   node: not available\n", label, a);
    } else {
      // The ratio is ours / node on times, so below 1 means ours is faster: 30 ms against 40 ms
      // prints 0.75.
      std::printf("%-40s ours %8.2f   node %8.2f   ratio %.2f\n", label, a, b, a / b);
    }
  }
  // The error_code overload does not throw, so a failed clean-up cannot spoil a finished
  // benchmark.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
