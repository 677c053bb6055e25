// TLS and TCP serving: the event library's TLS server (full and resumed handshakes per
// second, 256 MiB sent over one connection) and plain TCP echo server (64-byte round trips)
// beside Node.js 20's tls and net servers doing the same, in one run and against the same
// clients: `openssl s_time` for the handshakes (full ones over TLS 1.3, resumed ones over
// TLS 1.2, where s_time resumes), a Node.js client (bench/evlib_tls_bench.js) for the rest.
// SECONDS=n sets each handshake run's length (default 3), ROUND_TRIPS=n the echo count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_hello_server.h"
#include "evlib/tcp_server.h"

namespace {

constexpr size_t kBulk = 256u * 1024 * 1024;
constexpr size_t kChunk = 1024 * 1024;
constexpr size_t kQueueLimit = 4 * kChunk;

// A listening socket of 127.0.0.1; the benchmark cannot run without it.
int listen_loopback(int* port) {
  const int fd = bench::listen_loopback(port);
  if (fd < 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The bulk sender of one connection: keeps a few chunks queued until all bytes went out.
struct Bulk {
  size_t left = kBulk;
  bool pumping = false;
};

using ChannelPtr = std::shared_ptr<hv::SocketChannel>;

void pump(const ChannelPtr& ch, Bulk& bulk) {
  static const std::string chunk(kChunk, 'a');
  if (bulk.pumping) return;  // a write that went out whole calls back from inside the loop below
  bulk.pumping = true;
  while (bulk.left > 0 && hio_write_bufsize(ch->io()) < kQueueLimit) {
    if (ch->write(chunk.data(), chunk.size()) < 0) break;
    bulk.left -= kChunk;
  }
  bulk.pumping = false;
  if (bulk.left == 0) ch->close();  // after the queued bytes
}

struct Figures {
  double full = 0, resumed = 0, mbps = 0, trips = 0;
  int resumed_count = 0, resumed_total = 0;
  bool ok = false;
};

// Handshakes per second by wall time; `*reused` counts those s_time marks as resumed ("r").
double handshakes(int port, const char* flags, int* reused, int* total) {
  const char* seconds = getenv("SECONDS") ? getenv("SECONDS") : "3";
  auto start = std::chrono::steady_clock::now();
  std::string out = run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + flags + " -time " +
                        seconds + " 2>&1");
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int connections = 0;
  size_t line = 0;
  if (size_t at = out.find(" connections in "); at != std::string::npos) {
    line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    connections = std::atoi(out.c_str() + line);
  }
  // One mark per connection, on lines of marks alone (no blanks) before the summary.
  *reused = 0;
  for (size_t from = 0; from < line;) {
    size_t end = std::min(out.find('\n', from), line);
    std::string_view marks(out.data() + from, end - from);
    if (marks.find(' ') == std::string_view::npos) *reused += static_cast<int>(std::count(marks.begin(), marks.end(), 'r'));
    from = end + 1;
  }
  *reused = std::min(*reused, connections);  // s_time marks its uncounted first reconnection too
  *total = connections;
  return connections / wall;
}

Figures drive(const std::string& script, const std::string& certs, int tls_port, int tcp_port) {
  Figures f;
  int unused = 0;
  f.full = handshakes(tls_port, "-new -tls1_3", &unused, &unused);
  f.resumed = handshakes(tls_port, "-reuse -tls1_2", &f.resumed_count, &f.resumed_total);
  std::string out = run("node " + script + " client " + certs + " " + std::to_string(tls_port) + " " +
                        std::to_string(tcp_port));
  f.ok = std::sscanf(out.c_str(), "%lf %lf", &f.mbps, &f.trips) == 2 && f.full > 0;
  if (!f.ok) std::printf("client: %s", out.c_str());
  return f;
}

}  // namespace

int main() {
  const std::string script = EVLIB_TLS_BENCH_JS;
  char dir_template[] = "/tmp/evlib_tls_bench.XXXXXX";
  const std::string certs = mkdtemp(dir_template);
  run(std::string("sh ") + MAKE_TEST_CERTS + " " + certs + " >/dev/null 2>&1");
  const std::string crt = certs + "/leaf.crt", key = certs + "/leaf.key";

  int tls_port = 0, tcp_port = 0;
  hv::TcpServer tls_server;
  tls_server.listenfd = listen_loopback(&tls_port);
  hssl_ctx_opt_t opt;
  opt.crt_file = crt.c_str();
  opt.key_file = key.c_str();
  opt.verify_peer = HSSL_VERIFY_NONE;
  if (tls_server.withTLS(&opt) != 0) return 1;
  std::map<uint32_t, Bulk> bulks;  // loop thread
  tls_server.onMessage = [&](const ChannelPtr& ch, hv::Buffer* buf) {
    if (buf->size() > 0 && static_cast<const char*>(buf->data())[0] == 'b') pump(ch, bulks[ch->id()]);
  };
  tls_server.onWriteComplete = [&](const ChannelPtr& ch, hv::Buffer*) {
    if (auto it = bulks.find(ch->id()); it != bulks.end()) pump(ch, it->second);
  };
  tls_server.onConnection = [&](const ChannelPtr& ch) {
    if (!ch->isConnected()) bulks.erase(ch->id());
  };
  tls_server.start();

  hv::TcpServer tcp_server;
  tcp_server.listenfd = listen_loopback(&tcp_port);
  tcp_server.onConnection = [](const ChannelPtr& ch) {
    if (ch->isConnected()) tcp_nodelay(hio_fd(ch->io()), true);
  };
  tcp_server.onMessage = [](const ChannelPtr& ch, hv::Buffer* buf) { ch->write(buf->data(), buf->size()); };
  tcp_server.start();

  Figures ours = drive(script, certs, tls_port, tcp_port);
  tls_server.stop(true);
  tcp_server.stop(true);

  Figures node;
  {
    // The shell answers the server's process id first, then the server its ports.
    FILE* server = popen(("node " + script + " server " + certs + " & echo $!").c_str(), "r");
    int pid = 0, node_tls = 0, node_tcp = 0;
    if (server && std::fscanf(server, "%d %d %d", &pid, &node_tls, &node_tcp) == 3) {
      node = drive(script, certs, node_tls, node_tcp);
    }
    if (pid > 0) kill(pid, SIGTERM);
    if (server) pclose(server);
  }
  run("rm -rf " + certs);

  std::printf("%-34s %12s %12s %8s\n", "served by", "evlib", "node", "ratio");
  auto row = [](const char* what, double a, double b) {
    std::printf("%-34s %12.0f %12.0f %7.2fx\n", what, a, b, b > 0 ? a / b : 0.0);
  };
  row("TLS full handshakes/s", ours.full, node.full);
  row("TLS resumed handshakes/s", ours.resumed, node.resumed);
  std::printf("  (resumed: %d of %d against ours, %d of %d against node's)\n", ours.resumed_count, ours.resumed_total,
              node.resumed_count, node.resumed_total);
  row("TLS 256 MiB bulk, MB/s", ours.mbps, node.mbps);
  row("TCP echo 64 B round trips/s", ours.trips, node.trips);
  std::fflush(stdout);
  return ours.ok && node.ok ? 0 : 1;
}
