// HTTP/1.1 server throughput: wrk (-t2 -c50 -d5s, keep-alive) against a hello server of the
// event library (one worker loop) and against a Node.js 20 `http` hello server, side by side
// in one run. Prints requests per second, the mean latency wrk reports, and our figure over
// Node's. DURATION=<s> changes wrk's run time; NONODE=1 leaves Node.js out.
#include <cstdio>
#include <cstdlib>

#include "bench_hello_server.h"
#include "bench_wrk.h"

int main() {
  bench::HelloServer server("Hello, World!");
  const int port = server.start();
  if (port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::printf("wrk -t2 -c50, hello server, one worker loop each\n");
  const bench::WrkFigures ours = bench::run_wrk(port);
  bench::report_wrk("event library server", ours);
  server.stop();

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
