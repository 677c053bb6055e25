// fs.watch benchmark: a burst of 10,000 file creations in a watched folder, the same
// script (fs_watch_bench.js) under script-runner and under Node.js 20 in the same run.
// Prints events delivered per second for both and their ratio (ours / node: above 1 is
// faster), and how many creations each reported.
//
//   fs_watch_bench
#include "bench_figures.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// The "<name> <figure>" lines of one run of the script.
std::map<std::string, double> run(const std::string& command) {
  return bench::read_figures(command + " " + FS_WATCH_BENCH_JS + " 2>/dev/null");
}

}  // namespace

int main() {
  auto ours = run(std::string("'") + FS_WATCH_BENCH_RUNNER + "'");
  auto node = run("node");
  std::printf("%-10s %12s %12s %8s\n", "figure", "ours", "node", "ratio");
  for (const char* name : {"events/s", "reported"}) {
    const double other = node.count(name) ? node[name] : 0;
    std::printf("%-10s %12.0f %12.0f %7.2fx\n", name, ours[name], other, other > 0 ? ours[name] / other : 0.0);
  }
  if (node.empty()) std::printf("(node not found: no ratios)\n");
  return ours.empty() ? 1 : 0;
}
