// Server throughput of HttpMgr: a C++ owner that takes the server's events on its own
// thread, as a script turn does, and answers every request head with "hello", under
// wrk -t2 -c50 -d10s; then a Node.js 20 `http` hello server under the same load, in one run.
// Prints both figures and ours over Node's (the target leaves room for the script layer).
// DURATION=<s> changes wrk's run time; NONODE=1 leaves Node.js out.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench_wrk.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/wake_registry.h"

using NodeCompat::HttpEventType;
using NodeCompat::HttpMgr;

namespace {

// The owner: sleeps until woken or until the manager's next deadline, then takes and answers.
class HelloOwner {
 public:
  HelloOwner() {
    // Notified after the unlock, so the woken owner does not block at once on the waker's lock.
    NodeCompat::register_wake_callback(ctx(), [this] {
      {
        std::lock_guard lock(mutex_);
        woken_ = true;
      }
      cv_.notify_one();
    });
    thread_ = std::thread([this] { run(); });
  }
  ~HelloOwner() {
    stop_ = true;
    NodeCompat::wake_context(ctx());
    thread_.join();
    NodeCompat::unregister_wake_callback(ctx());
    HttpMgr::ReleaseOwner(ctx());
  }
  JSContext* ctx() { return reinterpret_cast<JSContext*>(&tag_); }
  std::atomic<int> port{0};

 private:
  void run() {
    NodeCompat::HttpServerOptions options;
    const int32_t id = HttpMgr::CreateServer(ctx(), options);
    if (HttpMgr::ListenServer(id, "127.0.0.1", 0, {}) != NodeCompat::HttpListenResult::Ok) return;
    port = HttpMgr::GetServerAddress(id).port;
    while (!stop_) {
      {
        std::unique_lock lock(mutex_);
        const int64_t wait = std::min<int64_t>(HttpMgr::NextTimeoutMs(ctx()), 8);
        cv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return woken_ || stop_.load(); });
        woken_ = false;
      }
      for (const auto& e : HttpMgr::TakeEvents(ctx())) {
        if (e.type != HttpEventType::ServerRequestHead) continue;
        HttpMgr::SetResponseHeader(e.responseId, "Content-Type", "text/plain");
        HttpMgr::EndServerResponse(e.responseId, "hello");
      }
    }
  }

  int tag_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  bench::WrkFigures ours;
  {
    HelloOwner owner;
    for (int i = 0; i < 400 && owner.port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (owner.port == 0) {
      std::fprintf(stderr, "the server did not start\n");
      return 1;
    }
    std::printf("wrk -t2 -c50, hello server, one loop thread each\n");
    ours = bench::run_wrk(owner.port, "10");
    bench::report_wrk("HttpMgr server, C++ owner", ours);
  }
  if (std::getenv("NONODE")) return 0;
  int node_port = 0;
  const pid_t node = bench::start_node_hello("hello", &node_port);
  if (node == 0) {
    std::fprintf(stderr, "node did not start\n");
    return 1;
  }
  const bench::WrkFigures theirs = bench::run_wrk(node_port, "10");
  bench::report_wrk("Node.js 20 http", theirs);
  bench::stop_node(node);
  if (theirs.rps > 0) std::printf("ratio (ours / Node.js)      %.2fx (target 1.1x)\n", ours.rps / theirs.rps);
  return 0;
}
