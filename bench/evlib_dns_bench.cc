// Name resolution throughput: 10,000 names under a dnsmasq wildcard, resolved by the event
// library's resolver (cold, then from its cache) and by Node.js 20's dns.Resolver pointed at
// the same server, side by side, with the same number of queries in flight (200; INFLIGHT=n
// changes it, NONODE=1 leaves Node.js out). Each run also prints the loop thread's CPU time
// and the latency spread of its queries.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "bench_loopback.h"
#include "evlib/event_loop_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
// Keeps a window of queries open: a first batch is started, and each answer starts the next query
// until every name has had its turn. For the library this happens on a loop thread while main
// waits on a promise; for Node.js a child process follows the same scheme. main first starts
// dnsmasq as a child on a free port, and at the end stops the loops before it ends and reaps that
// child.
constexpr int kNames = 10000;
// The opening batches do not compare this with kNames, so it has to lie between 1 and 10000.
const int kInFlight = getenv("INFLIGHT") ? atoi(getenv("INFLIGHT")) : 200;

std::string name_of(int i) { return "n" + std::to_string(i) + ".bench.test"; }

// Resolves every name once, keeping kInFlight queries pending; answers the failures seen.
struct Run {
  hv::EventLoop* loop;
  std::function<std::string(int)> name;
  hdns_options opts;
  // While queries run, the loop thread alone touches the counters and vectors; resolve_all reads
  // them once that thread has finished.
  int next = 0;
  int done = 0;
  int failed = 0;
  std::promise<void> finished;

  std::vector<double> latencies_ms;
  std::vector<int> resent;  // queries that waited out a time-out (a lost datagram), by start order
  // The index is taken before next moves on, so a slow query can be reported by its place in the
  // start order.
  void start_one() {
    int index = next;
    std::string host = name(next++);
    auto begun = Clock::now();
    uint64_t id = loop->resolveDns(host.c_str(), [this, begun, index](int status, int count, const sockaddr_u*) {
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      // A query that took at least one whole time-out, 5000 ms here, cannot have been answered at
      // the first try.
      if (latencies_ms.back() >= opts.timeout_ms) resent.push_back(index);
      if (status != 0 || count < 1) ++failed;
      // Counts failures too, so the promise is set by the last answer, whatever its status. Near
      // the end no names are left to start and the window drains.
      if (++done == kNames) {
        finished.set_value();
      } else if (next < kNames) {
        start_one();
      }
    }, &opts);
    if (id == 0) ++failed;
  }
};

// The mask picks the address families: main passes 1 for A and 3 for A with AAAA.
double resolve_all(hv::EventLoopThread& t, const std::string& server, uint32_t mask, int* failed,
                   std::function<std::string(int)> name = name_of) {
  Run run;
  run.loop = t.loop().get();
  run.name = std::move(name);
  run.opts.family_mask = mask;
  // Only the pointer is stored, so the caller's string must live until the run is over.
  run.opts.server = server.c_str();
  run.opts.timeout_ms = 5000;
  auto start = Clock::now();
  timespec cpu0{}, cpu1{};
  t.loop()->queueInLoop([&] {
    // This clock counts the calling thread's CPU time, so both readings have to be taken on the
    // loop thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    for (int i = 0; i < kInFlight; ++i) run.start_one();
  });
  run.finished.get_future().wait();
  std::promise<void> measured;
  // The promise is set from inside the last callback. Waiting for a further task on the same loop
  // also makes sure that callback has returned before run goes out of scope.
  t.loop()->queueInLoop([&] {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    measured.set_value();
  });
  measured.get_future().wait();
  std::printf("  loop thread cpu %.0f ms\n", (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6);
  *failed = run.failed;
  std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
  std::printf("  latency p50 %.2f ms, p99 %.2f ms, max %.0f ms\n", run.latencies_ms[kNames / 2],
              run.latencies_ms[kNames * 99 / 100], run.latencies_ms.back());
  if (!run.resent.empty()) {
    std::sort(run.resent.begin(), run.resent.end());
    std::printf("  %zu queries lost a datagram, started #%d to #%d\n", run.resent.size(), run.resent.front(),
                run.resent.back());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns seconds, or -1 when node cannot be run or does not print its two numbers. The script
// stands in double quotes for the shell, so it must contain no double quotes itself.
double node_resolve_all(int port) {
  std::string script =
      "const {Resolver}=require('dns');const r=new Resolver();r.setServers(['127.0.0.1:" + std::to_string(port) +
      "']);let next=0,done=0,failed=0;const t0=process.hrtime.bigint();"
      "function one(){const n='n'+(next++)+'.bench.test';r.resolve4(n,(e,a)=>{if(e||!a.length)failed++;"
      "if(++done==" + std::to_string(kNames) + "){console.log(Number(process.hrtime.bigint()-t0)/1e9,failed);}"
      "else if(next<" + std::to_string(kNames) + ")one();});}"
      "for(let i=0;i<" + std::to_string(kInFlight) + ";i++)one();";
  std::string cmd = "node -e \"" + script + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double seconds = -1;
  int failed = 0;
  if (fscanf(p, "%lf %d", &seconds, &failed) != 2) seconds = -1;
  pclose(p);
  if (failed) std::printf("node: %d failed\n", failed);
  return seconds;
}

}  // namespace

int main() {
  int port = bench::free_loopback_port(SOCK_DGRAM);
  std::string port_arg = "--port=" + std::to_string(port);
  pid_t dnsmasq = fork();
  if (dnsmasq == 0) {
    execl("/usr/sbin/dnsmasq", "dnsmasq", "-k", "--conf-file=/dev/null", port_arg.c_str(),
          "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=",
          "--local-ttl=300", "--address=/bench.test/10.1.2.3", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit leaves the parent's buffered output and exit handlers
    // alone.
    _exit(127);
  }
  // Connecting to a UDP port does not show whether a server is there, so dnsmasq gets a fixed half
  // second to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string server = "127.0.0.1:" + std::to_string(port);

  hv::EventLoopThread t;
  t.start(true);
  int failed = 0;
  // Must come before the cached run, which asks the same loop for names 9999 down to 9744 again
  // and again.
  double cold = resolve_all(t, server, 1, &failed);
  std::printf("evlib resolver, A, cold:   %8.0f names/s (%d failed)\n", kNames / cold, failed);
  // The cache keeps the 256 names stored last: 10,000 lookups over those.
  double cached = resolve_all(t, server, 1, &failed, [](int i) { return name_of(kNames - 1 - i % 256); });
  std::printf("evlib resolver, A, cached: %8.0f names/s (%d failed)\n", kNames / cached, failed);
  hv::EventLoopThread t2;
  t2.start(true);
  double both = resolve_all(t2, server, 3, &failed);
  std::printf("evlib resolver, A+AAAA, cold: %8.0f names/s (%d failed)\n", kNames / both, failed);
  double node = getenv("NONODE") ? -1 : node_resolve_all(port);
  if (node > 0) {
    std::printf("node dns.Resolver, A:      %8.0f names/s\n", kNames / node);
    // Times, not rates, so node stands on top: 0.50 s against 0.25 s prints 2.00x.
    std::printf("ratio evlib cold / node:   %8.2fx\n", node / cold);
  }
  t.stop(true);
  t2.stop(true);
  kill(dnsmasq, SIGTERM);
  waitpid(dnsmasq, nullptr, 0);
  return 0;
}
