// net benchmark: connects plus accepts per second, echo round trips per second with 1, 100
// and 1000 sockets, and the cost of one loop turn's TakeEvents with 10,000 open sockets,
// through NetMgr driven the way a script context drives it (woken, then taking events),
// beside Node.js 20's net module doing the same loops (net_bench.js) in the same run.
// Prints both figures and the ratio ours / node (above 1: we are faster; for the turn cost
// the ratio is node / ours).
//
//   net_bench [figure-name-prefix]
#include "bench_figures.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nodecompat/core/wake_poller.h"
#include "nodecompat/core/wake_registry.h"
#include "nodecompat/net/net_mgr.h"

namespace {

using NodeCompat::NetEvent;
using NodeCompat::NetEventKind;
using NodeCompat::NetMgr;
using Clock = std::chrono::steady_clock;

// One script context's side: woken by the net loop, it takes its events once per turn; it
// waits as the script runner's and a worker's threads do.
class Context {
 public:
  Context() {
    NodeCompat::register_wake_callback(key(), [this] {
      {
        std::lock_guard lock(mutex_);
        woken_ = true;
      }
      poller_.signal();
      cv_.notify_one();
    });
  }
  ~Context() {
    NetMgr::ReleaseOwner(key());
    NodeCompat::unregister_wake_callback(key());
  }
  JSContext* key() { return reinterpret_cast<JSContext*>(this); }
  std::vector<NetEvent> turn() {
    {
      poller_.before_sleep();
      std::unique_lock lock(mutex_);
      poller_.after_sleep(cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return woken_; }));
      woken_ = false;
    }
    return NetMgr::TakeEvents(key());
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  NodeCompat::WakePoller poller_;
};

int32_t listen_local(Context& ctx) {
  const int32_t server = NetMgr::CreateServer(ctx.key(), {});
  NodeCompat::NetListenOptions options;
  options.host = "127.0.0.1";
  NetMgr::Listen(server, options);
  return server;
}

int32_t connect_local(Context& ctx, int port) {
  const int32_t id = NetMgr::CreateSocket(ctx.key(), {});
  NodeCompat::NetConnectOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  NetMgr::Connect(id, options, {});
  return id;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double connect_accept(int total, int inFlight) {
  Context ctx;
  const int port = NetMgr::ServerAddress(listen_local(ctx))->port;
  const auto started = Clock::now();
  int begun = 0, ready = 0, accepted = 0;
  for (; begun < inFlight; ++begun) connect_local(ctx, port);
  while (ready < total || accepted < total) {
    for (const NetEvent& ev : ctx.turn()) {
      if (ev.kind == NetEventKind::Ready) {
        NetMgr::Destroy(ev.socketId);
        NetMgr::ReleaseSocket(ev.socketId);
        if (++ready, begun < total) {
          connect_local(ctx, port);
          ++begun;
        }
      } else if (ev.kind == NetEventKind::Connection) {
        NetMgr::Destroy(ev.socketId);
        ++accepted;
      }
    }
  }
  return total / seconds_since(started);
}

double echo(int sockets, int ms) {
  Context ctx;
  const int port = NetMgr::ServerAddress(listen_local(ctx))->port;
  std::unordered_map<int32_t, size_t> clients;
  for (int i = 0; i < sockets; ++i) clients.emplace(connect_local(ctx, port), 0);
  int ready = 0;
  while (ready < sockets) {
    for (const NetEvent& ev : ctx.turn()) ready += ev.kind == NetEventKind::Ready;
  }
  const std::string message(64, 'e');
  long trips = 0;
  const auto started = Clock::now();
  const auto until = started + std::chrono::milliseconds(ms);
  for (auto& [id, got] : clients) NetMgr::Write(id, message);
  bool running = true;
  while (running || Clock::now() < until + std::chrono::milliseconds(200)) {
    running = Clock::now() < until;
    auto events = ctx.turn();
    if (events.empty() && !running) break;
    for (const NetEvent& ev : events) {
      if (ev.kind != NetEventKind::Data) continue;
      if (ev.serverId != 0) {
        NetMgr::Write(ev.socketId, ev.data);  // the server side echoes
        continue;
      }
      size_t& got = clients[ev.socketId];
      for (got += ev.data.size(); got >= 64; got -= 64) {
        if (!running) continue;
        ++trips;
        NetMgr::Write(ev.socketId, message);
      }
    }
  }
  return trips / std::chrono::duration<double>(until - started).count();
}

double turn_cost(int pairs, int turns) {
  Context ctx;
  const int port = NetMgr::ServerAddress(listen_local(ctx))->port;
  int ready = 0, accepted = 0, begun = 0;
  while (ready < pairs || accepted < pairs) {
    while (begun < pairs && begun - ready < 200) {
      connect_local(ctx, port);
      ++begun;
    }
    for (const NetEvent& ev : ctx.turn()) {
      ready += ev.kind == NetEventKind::Ready;
      accepted += ev.kind == NetEventKind::Connection;
    }
  }
  const auto started = Clock::now();
  for (int i = 0; i < turns; ++i) {
    auto events = NetMgr::TakeEvents(ctx.key());
    (void)NetMgr::NextTimeout(ctx.key());
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / turns;
}

std::map<std::string, double> run_node() {
  return bench::read_figures(std::string("node ") + NET_BENCH_JS + " 2>/dev/null");
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument runs only our figures whose names start with it, without Node.js,
  // so that `perf stat` or `perf record` sees this process alone.
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](const std::string& name) { return name.rfind(only, 0) == 0; };
  std::vector<std::pair<std::string, double>> ours;
  if (wanted("connect+accept/s")) ours.emplace_back("connect+accept/s", connect_accept(2000, 50));
  for (int n : {1, 100, 1000}) {
    const std::string name = "echo-rt/s-" + std::to_string(n);
    if (wanted(name)) ours.emplace_back(name, echo(n, 2000));
  }
  if (wanted("turn-us")) ours.emplace_back("turn-us-10000-sockets", turn_cost(5000, 2000));
  NetMgr::ReleaseOwner(nullptr);
  const auto node = only.empty() ? run_node() : std::map<std::string, double>{};
  std::printf("%-24s %14s %14s %8s\n", "operation", "ours", "node", "ratio");
  for (const auto& [name, figure] : ours) {
    const auto it = node.find(name);
    const double other = it == node.end() ? 0 : it->second;
    const bool cost = name.rfind("turn", 0) == 0;
    const double ratio = other <= 0 || figure <= 0 ? 0 : cost ? other / figure : figure / other;
    std::printf("%-24s %14.2f %14.2f %7.2fx\n", name.c_str(), figure, other, ratio);
  }
  if (node.empty()) std::printf(only.empty() ? "(node not found: no ratios)\n" : "(node not run: no ratios)\n");
  return 0;
}
