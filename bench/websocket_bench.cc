// WebSocket benchmark: echo messages per second at 100 bytes and MB/s at 1 MiB over one
// connection, and the threads and resident memory that 100 open clients add, for our
// WebSocket global under script-runner beside Node.js 20's (--experimental-websocket), both
// against one Node.js echo server built on http 'upgrade' and crypto alone
// (websocket_echo_server.js). Prints both figures and the ratio ours / node.
//
//   websocket_bench
#include "bench_figures.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main() {
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"node", WEBSOCKET_ECHO_SERVER_JS, nullptr};
  pid_t server = 0;
  if (posix_spawnp(&server, "node", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "websocket_bench: node not found\n");
    return 1;
  }
  close(out[1]);
  char line[32] = {0};
  FILE* port_in = fdopen(out[0], "r");
  if (!port_in || !std::fgets(line, sizeof line, port_in)) return 1;
  const std::string port = std::to_string(std::atoi(line));
  auto ours = bench::read_figure_lines(std::string(SCRIPT_RUNNER) + " " + WEBSOCKET_BENCH_JS + " " + port);
  auto node = bench::read_figures(std::string("node --experimental-websocket --no-warnings ") + WEBSOCKET_BENCH_JS + " " + port);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::printf("%-28s %14s %14s %8s\n", "figure", "ours", "node", "ratio");
  for (const auto& [name, figure] : ours) {
    const double theirs = node.count(name) ? node[name] : 0;
    std::printf("%-28s %14.1f %14.1f %8.2f\n", name.c_str(), figure, theirs, theirs > 0 ? figure / theirs : 0.0);
  }
  return 0;
}
