// net script benchmark: one script (NET_SCRIPT_BENCH_JS) run under script-runner and under
// Node.js 20 in the same run; prints both figures and their ratio (ours / node: above 1 is
// faster). Echo messages per second over 1 and 100 connections (64-byte messages) and the
// rate of a 1 GiB pipe into a socket.
//
//   net_script_bench

#include "bench_figures.h"
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// "<name> <figure>" lines of one run of the script.
std::vector<std::pair<std::string, double>> run(const std::string& command) {
  return bench::read_figure_lines(command + " " + NET_SCRIPT_BENCH_JS + " 2>/dev/null");
}

}  // namespace

int main() {
  const auto ours = run(std::string("'") + NET_SCRIPT_BENCH_RUNNER + "'");
  const auto node = run("node");
  std::map<std::string, double> theirs(node.begin(), node.end());
  std::printf("%-24s %14s %14s %8s\n", "operation", "ours", "node", "ratio");
  for (const auto& [name, figure] : ours) {
    const bool rate = name.find("MiB") != std::string::npos;
    const auto it = theirs.find(name);
    const double other = it == theirs.end() ? 0 : it->second;
    std::printf("%-24s %11.1f %s %11.1f %s %7.2fx\n", name.c_str(), figure, rate ? "MiB/s" : "msg/s", other,
                rate ? "MiB/s" : "msg/s", other > 0 ? figure / other : 0.0);
  }
  if (node.empty()) std::printf("(node not found: no ratios)\n");
  return ours.empty() ? 1 : 0;
}
