// fs.watch benchmark: a burst of 10,000 file creations in a watched folder, the same
// script (fs_watch_bench.js) under script-runner and under Node.js 20 in the same run.
// Prints events delivered per second for both and their ratio (ours / node: above 1 is
// faster), and how many creations each reported.
//
//   fs_watch_bench
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// The "<name> <figure>" lines of one run of the script.
std::map<std::string, double> run(const std::string& command) {
  std::map<std::string, double> out;
  FILE* pipe = popen((command + " " + FS_WATCH_BENCH_JS + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string s(line);
    const size_t space = s.rfind(' ');
    if (space != std::string::npos) out[s.substr(0, space)] = std::atof(s.c_str() + space + 1);
  }
  pclose(pipe);
  return out;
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
