// HTTP/1.1 server throughput: wrk (-t2 -c50 -d5s, keep-alive) against a hello server of the
// event library (one worker loop) and against a Node.js 20 `http` hello server, side by side
// in one run. Prints requests per second, the mean latency wrk reports, and our figure over
// Node's. DURATION=<s> changes wrk's run time; NONODE=1 leaves Node.js out.
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_loopback.h"
#include "net/evlib/http_server.h"

extern char** environ;

namespace {

int listen_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

struct WrkFigures {
  double rps = 0;
  std::string latency;
};

WrkFigures run_wrk(int port) {
  const char* duration = getenv("DURATION") ? getenv("DURATION") : "5";
  const std::string cmd = "wrk -t2 -c50 -d" + std::string(duration) + "s http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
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

void report(const char* name, const WrkFigures& f) {
  std::printf("%-26s %12.0f req/s   mean latency %s\n", name, f.rps, f.latency.c_str());
}

}  // namespace

int main() {
  hv::HttpService service;
  service.suppress_default_request_headers = true;
  service.processor.sync_handler = [](HttpRequest*, HttpResponse* resp) {
    resp->headers["Content-Type"] = "text/plain";
    resp->body = "Hello, World!";
    return 200;
  };
  int port = 0;
  http_server_t server;
  server.service = &service;
  server.port = -1;
  server.listenfd[0] = listen_loopback(&port);
  if (server.listenfd[0] < 0 || http_server_run(&server, 0) != 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("wrk -t2 -c50, hello server, one worker loop each\n");
  const WrkFigures ours = run_wrk(port);
  report("event library server", ours);
  http_server_stop(&server);

  if (getenv("NONODE")) return 0;
  int node_port = 0;
  const int probe = listen_loopback(&node_port);
  close(probe);
  const std::string script = "require('http').createServer((q, s) => { s.setHeader('Content-Type', 'text/plain'); "
                             "s.end('Hello, World!'); }).listen(" +
                             std::to_string(node_port) + ", '127.0.0.1');";
  const char* argv[] = {"node", "-e", script.c_str(), nullptr};
  pid_t node = 0;
  if (posix_spawnp(&node, "node", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "node did not start\n");
    return 1;
  }
  for (int i = 0; i < 400 && !bench::loopback_connectable(node_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const WrkFigures theirs = run_wrk(node_port);
  report("Node.js 20 http", theirs);
  kill(node, SIGTERM);
  waitpid(node, nullptr, 0);
  if (theirs.rps > 0) std::printf("ratio (ours / Node.js)      %.2fx (target 1.2x)\n", ours.rps / theirs.rps);
  return 0;
}
