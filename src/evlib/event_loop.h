#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "evlib/hdns.h"
#include "evlib/hloop.h"

namespace hv {

// Life stages shared by loops and loop threads.
class Status {
 public:
  enum KStatus {
    kNull = 0,
    kInitializing = 1,
    kInitialized = 2,
    kStarting = 3,
    kStarted = 4,
    kRunning = 5,
    kPause = 6,
    kStopping = 7,
    kStopped = 8,
    kDestroyed = 9,
  };

  int status() const { return status_.load(); }
  void setStatus(int status) { status_.store(status); }

 private:
  std::atomic<int> status_{kNull};
};

using Functor = std::function<void()>;
using TimerID = uint64_t;
constexpr TimerID INVALID_TIMER_ID = static_cast<TimerID>(-1);
using TimerCallback = std::function<void(TimerID)>;
using DnsCallback = std::function<void(int status, int count, const sockaddr_u* addrs)>;

struct Event {
  Functor cb;
};
using EventCallback = std::function<void(Event*)>;

struct Timer;
struct DnsQuery {
  hdns_query* query = nullptr;
  DnsCallback cb;
};

// One libuv-backed loop. Any thread may post to it, stop it, set timers on it and cancel its
// name queries; timers, queries and every callback live on the loop thread.
class EventLoop : public Status {
 public:
  // Without `loop` the object makes its own, which is freed when its run ends.
  explicit EventLoop(hloop_t* loop = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on the calling thread until it is stopped.
  void run();
  // Any thread. A running loop leaves its run after the current iteration; one that has not
  // started is freed at once. Either way later posts are dropped.
  void stop();

  hloop_t* loop();
  long tid();
  bool isRunning();
  bool isInLoopThread();

  // Any thread: run `cb` on the loop thread, after everything posted before it; never inside
  // the call. Dropped without running once the loop has stopped.
  void postEvent(EventCallback cb);
  void queueInLoop(Functor fn);
  // At once when called on the running loop's thread, else as queueInLoop.
  void runInLoop(Functor fn);

  // Any thread: a one-shot timer; its id carries the loop thread's id in the high 32 bits
  // and a per-loop counter (from 1) in the low 32. INVALID_TIMER_ID when the loop is gone.
  TimerID setTimeout(int timeout_ms, TimerCallback cb);
  // Any thread.
  void killTimer(TimerID id);

  // Loop thread: starts resolving `host`; the query id (1, 2, ...), or 0 when no query was
  // started (the callback is then never called).
  uint64_t resolveDns(const char* host, DnsCallback cb, const hdns_options* options);
  // Any thread: the callback of a pending query is never called.
  void cancelDns(uint64_t id);
  static void onDnsResolved(hdns_query* query, const hdns_result* result, void* userdata);

 private:
  friend TimerID setTimeout(int timeout_ms, TimerCallback cb);
  TimerID nextTimerID();
  void addTimer(TimerID id, int timeout_ms, TimerCallback cb);
  static void onTimer(htimer_t* timer);

  std::mutex mutex_;  // guards loop_ against a concurrent stop or the end of the run
  hloop_t* loop_ = nullptr;
  bool owns_loop_ = false;
  std::atomic<uint64_t> timer_counter_{0};
  std::map<TimerID, std::shared_ptr<Timer>> timers_;
  std::atomic<uint64_t> dns_counter_{0};
  std::map<uint64_t, std::shared_ptr<DnsQuery>> dns_queries_;
};

using EventLoopPtr = std::shared_ptr<EventLoop>;

// The loop that the calling thread runs, or null.
EventLoop* tlsEventLoop();
// A one-shot timer on the calling thread's loop; INVALID_TIMER_ID when it runs none.
TimerID setTimeout(int timeout_ms, TimerCallback cb);
void killTimer(TimerID id);

}  // namespace hv
