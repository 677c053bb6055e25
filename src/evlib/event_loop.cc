/*
 * Wraps an hloop_t so that other threads can post work to it, and keeps its timers and name
 * queries in maps by id. A null loop_ means stopped: posts take the mutex, see the null and drop
 * their work. The maps have no lock, so changes to them are routed to the loop thread, where the C
 * callbacks look their entry up by id before calling the user's function.
 */
#include "evlib/event_loop.h"

#include <utility>

#include "evlib/hevent.h"

namespace hv {

// The htimer_t's user data points here without owning it; the entry in timers_ keeps it alive, so
// the handle is deleted before that entry is erased.
struct Timer {
  EventLoop* owner = nullptr;
  TimerID id = 0;
  htimer_t* timer = nullptr;
  TimerCallback cb;
};

namespace {
thread_local EventLoop* current_loop = nullptr;
}

EventLoop* tlsEventLoop() { return current_loop; }

EventLoop::EventLoop(hloop_t* loop) {
  setStatus(kInitializing);
  if (loop) {
    loop_ = loop;
  } else {
    // Freed by run() or stop() rather than by the loop itself, so that loop_ is forgotten
    // under the mutex before the memory goes.
    loop_ = hloop_new(0);
    owns_loop_ = true;
  }
  setStatus(kInitialized);
}

EventLoop::~EventLoop() {
  hloop_t* loop;
  {
    std::lock_guard lock(mutex_);
    loop = loop_;
  }
  stop();
  // Queries of a loop that someone else owns would otherwise call back into a freed object.
  if (loop && !owns_loop_ && (!hloop_is_running(loop) || hloop_in_loop_thread(loop))) {
    for (auto& [id, query] : dns_queries_) hdns_cancel(query->query);
  }
  dns_queries_.clear();
  timers_.clear();
  setStatus(kDestroyed);
}

void EventLoop::run() {
  hloop_t* loop;
  {
    std::lock_guard lock(mutex_);
    if (!loop_ || status() == kRunning) return;
    loop = loop_;
    // Whoever sees the loop running also sees its thread: timer ids made right after a
    // waiting start carry it.
    loop->tid.store(hv_gettid(), std::memory_order_release);
    // Set under the lock that stop() takes: a stop either sees kRunning and leaves the freeing to
    // run(), or comes first, and run() finds loop_ null and returns.
    setStatus(kRunning);
  }
  EventLoop* previous = std::exchange(current_loop, this);
  hloop_run(loop);
  setStatus(kStopped);
  if (current_loop == this) current_loop = previous;
  if (owns_loop_) {
    {
      std::lock_guard lock(mutex_);
      // After a stop() loop_ is already null, which is why the freeing below works on the local
      // copy.
      if (loop_ == loop) loop_ = nullptr;
    }
    // Pending queries go with the loop, without callbacks; their entries go too.
    hloop_free(&loop);
    dns_queries_.clear();
    timers_.clear();
  }
}

void EventLoop::stop() {
  hloop_t* unused = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!loop_) return;
    // For example, kRunning (5) only asks the loop to end, while an owned loop still at
    // kInitialized (2) has no run to free it and is freed below.
    if (status() > kStarted) {
      setStatus(kStopping);
      hloop_stop(loop_);
    } else if (owns_loop_) {
      unused = loop_;
    }
    loop_ = nullptr;
  }
  // Outside the lock: close callbacks of its ios may post to this object.
  if (unused) hloop_free(&unused);
}

hloop_t* EventLoop::loop() {
  std::lock_guard lock(mutex_);
  return loop_;
}

long EventLoop::tid() {
  std::lock_guard lock(mutex_);
  return loop_ ? hloop_tid(loop_) : 0;
}

bool EventLoop::isRunning() {
  std::lock_guard lock(mutex_);
  return loop_ && status() == kRunning;
}

bool EventLoop::isInLoopThread() {
  std::lock_guard lock(mutex_);
  return loop_ && hloop_in_loop_thread(loop_);
}

void EventLoop::postEvent(EventCallback cb) {
  if (!cb) return;
  std::lock_guard lock(mutex_);
  if (!loop_) return;
  hloop_post_event(loop_, [cb = std::move(cb)] {
    Event ev;
    cb(&ev);
  });
}

void EventLoop::queueInLoop(Functor fn) {
  if (!fn) return;
  std::lock_guard lock(mutex_);
  if (!loop_) return;
  hloop_post_event(loop_, std::move(fn));
}

// Once stop() has cleared loop_, both checks fail even on the loop's own thread, so the function
// goes to queueInLoop and is dropped there.
void EventLoop::runInLoop(Functor fn) {
  if (isRunning() && isInLoopThread()) {
    fn();
    return;
  }
  queueInLoop(std::move(fn));
}

// Thread 0x10e1 asking for a loop's first timer on that same thread gets 0x10e100000001.
TimerID EventLoop::nextTimerID() {
  uint64_t tid = static_cast<uint32_t>(this->tid());
  return (tid << 32) | static_cast<uint32_t>(++timer_counter_);
}

void EventLoop::addTimer(TimerID id, int timeout_ms, TimerCallback cb) {
  hloop_t* loop = this->loop();
  if (!loop) return;
  auto timer = std::make_shared<Timer>();
  timer->owner = this;
  timer->id = id;
  timer->cb = std::move(cb);
  timer->timer = htimer_add(loop, onTimer, static_cast<uint32_t>(timeout_ms < 0 ? 0 : timeout_ms));
  htimer_set_userdata(timer->timer, timer.get());
  timers_[id] = std::move(timer);
}

void EventLoop::onTimer(htimer_t* handle) {
  auto* raw = static_cast<Timer*>(htimer_userdata(handle));
  EventLoop* self = raw->owner;
  auto it = self->timers_.find(raw->id);
  if (it == self->timers_.end()) return;
  // One-shot: forgotten before the callback, which may set new timers.
  std::shared_ptr<Timer> timer = std::move(it->second);
  self->timers_.erase(it);
  if (timer->cb) timer->cb(timer->id);
}

TimerID EventLoop::setTimeout(int timeout_ms, TimerCallback cb) {
  if (!loop()) return INVALID_TIMER_ID;
  TimerID id = nextTimerID();
  // The id exists before the timer does. Posts run in order, so a killTimer that the same thread
  // issues afterwards finds the timer already added.
  runInLoop([this, id, timeout_ms, cb = std::move(cb)]() mutable { addTimer(id, timeout_ms, std::move(cb)); });
  return id;
}

void EventLoop::killTimer(TimerID id) {
  runInLoop([this, id] {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    htimer_del(it->second->timer);
    timers_.erase(it);
  });
}

uint64_t EventLoop::resolveDns(const char* host, DnsCallback cb, const hdns_options* options) {
  hloop_t* loop = this->loop();
  if (!loop) return 0;
  uint64_t id = ++dns_counter_;
  // The entry is stored only after this call, which works because hdns_resolve answers even
  // literals and cached names from a timer, never from inside the call. An empty or overlong host
  // gives null here.
  hdns_query* query = hdns_resolve(loop, host, options, onDnsResolved, this);
  if (!query) return 0;
  hdns_query_set_id(query, id);
  auto entry = std::make_shared<DnsQuery>();
  entry->query = query;
  entry->cb = std::move(cb);
  dns_queries_[id] = std::move(entry);
  return id;
}

void EventLoop::cancelDns(uint64_t id) {
  runInLoop([this, id] {
    auto it = dns_queries_.find(id);
    if (it == dns_queries_.end() || it->first != id) return;
    hdns_cancel(it->second->query);
    dns_queries_.erase(it);
  });
}

void EventLoop::onDnsResolved(hdns_query* query, const hdns_result* result, void* userdata) {
  auto* self = static_cast<EventLoop*>(userdata);
  auto it = self->dns_queries_.find(hdns_query_id(query));
  if (it == self->dns_queries_.end()) return;
  DnsCallback cb = std::move(it->second->cb);
  // Erased before the callback, which may start another query or cancel this id without effect.
  // The addresses belong to the resolver's result and last only for the call.
  self->dns_queries_.erase(it);
  if (cb) cb(result->status, result->count, result->addrs);
}

TimerID setTimeout(int timeout_ms, TimerCallback cb) {
  EventLoop* loop = tlsEventLoop();
  if (!loop) return INVALID_TIMER_ID;
  TimerID id = loop->nextTimerID();
  loop->addTimer(id, timeout_ms, std::move(cb));
  return id;
}

void killTimer(TimerID id) {
  if (EventLoop* loop = tlsEventLoop()) loop->killTimer(id);
}

}  // namespace hv
