// fs benchmarks: one script (FS_BENCH_JS) run under script-runner and under Node.js 20 in
// the same run; prints both figures and their ratio (ours / node: above 1 is faster).
// fs_bench (fs_bench.js): readFileSync/writeFileSync of 1 KiB and 10 MiB files, statSync of
// 10,000 small files, readdirSync of a 10,000-entry folder and one-byte writeSync calls
// through a 10 MB buffer. fs_async_bench (fs_async_bench.js): the same work through the
// promise forms, 1,000 concurrent stats and stats called back one after another.
//
//   fs_bench
//   fs_async_bench
// The same driver serves other script pairs (dns_lookup_bench, net_script_bench), whose
// builds may name the units of their figures (BENCH_RATE_UNIT for names holding "MiB",
// BENCH_COUNT_UNIT for the rest).
#include "bench_figures.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#ifndef BENCH_RATE_UNIT
#define BENCH_RATE_UNIT "MB/s"
#endif
#ifndef BENCH_COUNT_UNIT
#define BENCH_COUNT_UNIT "op/s"
#endif

namespace {

// "<name> <figure>" lines of one run of the script.
std::vector<std::pair<std::string, double>> run(const std::string& command) {
  return bench::read_figure_lines(command + " " + FS_BENCH_JS + " 2>/dev/null");
}

}  // namespace

int main() {
  const auto ours = run(std::string("'") + FS_BENCH_RUNNER + "'");
  const auto node = run("node");
  std::map<std::string, double> theirs(node.begin(), node.end());
  std::printf("%-24s %14s %14s %8s\n", "operation", "ours", "node", "ratio");
  for (const auto& [name, figure] : ours) {
    const bool rate = name.find("MiB") != std::string::npos;
    const auto it = theirs.find(name);
    const double other = it == theirs.end() ? 0 : it->second;
    std::printf("%-24s %11.1f %s %11.1f %s %7.2fx\n", name.c_str(), figure, rate ? BENCH_RATE_UNIT : BENCH_COUNT_UNIT, other,
                rate ? BENCH_RATE_UNIT : BENCH_COUNT_UNIT, other > 0 ? figure / other : 0.0);
  }
  if (node.empty()) std::printf("(node not found: no ratios)\n");
  return ours.empty() ? 1 : 0;
}
