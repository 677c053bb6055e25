#pragma once

// wrk runs against a loopback HTTP server, and the Node.js 20 hello server the HTTP server
// benchmarks compare with.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_loopback.h"

extern char** environ;

namespace bench {

struct WrkFigures {
  double rps = 0;
  std::string latency;
};

// wrk -t2 -c50 for DURATION seconds (default `seconds`) against 127.0.0.1:port.
inline WrkFigures run_wrk(int port, const char* seconds = "5") {
  const char* duration = std::getenv("DURATION") ? std::getenv("DURATION") : seconds;
  const std::string cmd =
      "wrk -t2 -c50 -d" + std::string(duration) + "s http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
  WrkFigures figures;
  FILE* out = popen(cmd.c_str(), "r");
  if (!out) return figures;
  char line[512];
  while (fgets(line, sizeof line, out)) {
    std::string text = line;
    if (text.rfind("Requests/sec:", 0) == 0) figures.rps = std::atof(text.c_str() + 13);
    if (text.find("Latency") != std::string::npos && figures.latency.empty()) {
      char mean[32] = {0};
      if (sscanf(text.c_str(), " Latency %31s", mean) == 1) figures.latency = mean;
    }
  }
  pclose(out);
  return figures;
}

inline void report_wrk(const char* name, const WrkFigures& f) {
  std::printf("%-26s %12.0f req/s   mean latency %s\n", name, f.rps, f.latency.c_str());
}

// A Node.js `http` server answering `body` on 127.0.0.1; its pid (0 when it did not start),
// with the port in *port once it accepts connections.
inline pid_t start_node_hello(const std::string& body, int* port) {
  *port = free_loopback_port(SOCK_STREAM);
  const std::string script = "require('http').createServer((q, s) => { s.setHeader('Content-Type', 'text/plain'); "
                             "s.end('" + body + "'); }).listen(" + std::to_string(*port) + ", '127.0.0.1');";
  const char* argv[] = {"node", "-e", script.c_str(), nullptr};
  pid_t node = 0;
  if (posix_spawnp(&node, "node", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  for (int i = 0; i < 400 && !loopback_connectable(*port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return node;
}

inline void stop_node(pid_t node) {
  kill(node, SIGTERM);
  waitpid(node, nullptr, 0);
}

}  // namespace bench
