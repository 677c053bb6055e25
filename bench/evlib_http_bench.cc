// HTTP/1.1 server throughput: wrk (-t2 -c50 -d5s, keep-alive) against a hello server of the
// event library (one worker loop) and against a Node.js 20 `http` hello server, side by side
// in one run. Prints requests per second, the mean latency wrk reports, and our figure over
// Node's. DURATION=<s> changes wrk's run time; NONODE=1 leaves Node.js out.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "bench_wrk.h"
#include "net/evlib/http_server.h"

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
  const bench::WrkFigures ours = bench::run_wrk(port);
  bench::report_wrk("event library server", ours);
  http_server_stop(&server);

  if (getenv("NONODE")) return 0;
  int node_port = 0;
  const pid_t node = bench::start_node_hello("Hello, World!", &node_port);
  if (node == 0) {
    std::fprintf(stderr, "node did not start\n");
    return 1;
  }
  const bench::WrkFigures theirs = bench::run_wrk(node_port);
  bench::report_wrk("Node.js 20 http", theirs);
  bench::stop_node(node);
  if (theirs.rps > 0) std::printf("ratio (ours / Node.js)      %.2fx (target 1.2x)\n", ours.rps / theirs.rps);
  return 0;
}
