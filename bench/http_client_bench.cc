// http client benchmark: http_client_keepalive_bench.js (keep-alive GETs, 1, 16 and 64 in
// flight) under script-runner and under Node.js 20 in the same run, both against one hello
// server of the event library started here (one worker loop), which neither runtime owns.
// Prints both figures and their ratio (ours / node: above 1 is faster). DURATION=<s>
// changes each figure's run time.
//
//   http_client_bench
#include <cstdio>
#include <map>
#include <string>

#include "bench_figures.h"
#include "bench_hello_server.h"

namespace {

std::vector<std::pair<std::string, double>> run(const std::string& runtime, int port) {
  return bench::read_figure_lines("HTTP_BENCH_PORT=" + std::to_string(port) + " " + runtime + " " +
                                  HTTP_CLIENT_BENCH_JS + " 2>/dev/null");
}

}  // namespace

int main() {
  bench::HelloServer server("hello world");
  const int port = server.start();
  if (port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const auto ours = run(std::string("'") + HTTP_CLIENT_BENCH_RUNNER + "'", port);
  const auto node = run("node", port);
  server.stop();
  const std::map<std::string, double> theirs(node.begin(), node.end());
  std::printf("%-30s %12s %12s %8s\n", "figure (req/s)", "ours", "node", "ratio");
  for (const auto& [name, figure] : ours) {
    const auto it = theirs.find(name);
    const double other = it == theirs.end() ? 0 : it->second;
    std::printf("%-30s %12.0f %12.0f %7.2fx\n", name.c_str(), figure, other, other > 0 ? figure / other : 0.0);
  }
  if (node.empty()) std::printf("(node printed no figures)\n");
  return ours.empty() ? 1 : 0;
}
