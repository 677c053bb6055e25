/*
 * Wraps one libuv loop so that a single thread runs its I/O, timers and posted work. Other threads
 * append to a mutex-guarded queue and signal the wake handle; on_wake then drains the queue on the
 * loop thread. A shared activity counter tells run_iterations whether an iteration did anything,
 * and so whether to poll briefly or to block. A stop is a flag plus the same wake, and hloop_free
 * tears down in a fixed order once the run is over.
 */
#include "evlib/hloop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <chrono>

#include "common/poll_gate.h"
#include "evlib/hevent.h"

namespace {

void on_wake(uv_async_t* handle) {
  auto* loop = static_cast<hloop_t*>(handle->data);
  ++loop->activity;
  // The queue is swapped out so that callbacks run without the lock and may post again; what they
  // post waits for the next wake. One wake may stand for many posts, hence the whole queue is
  // taken.
  std::deque<hevent_cb> batch;
  {
    std::lock_guard lock(loop->event_mutex);
    batch.swap(loop->events);
  }
  for (auto& event : batch) {
    // After a stop, the rest of the batch is destroyed without running.
    if (loop->stop_requested.load(std::memory_order_acquire)) break;
    event();
  }
  if (loop->stop_requested.load(std::memory_order_acquire)) uv_stop(&loop->uv);
}

void on_before_wait(uv_prepare_t* handle) {
  auto* loop = static_cast<hloop_t*>(handle->data);
  if (loop->before_wait_cb) loop->before_wait_cb();
}

void on_timer_closed(uv_handle_t* handle) {
  auto* timer = static_cast<htimer_t*>(handle->data);
  // Erasing the map entry frees the timer. It has to wait until here because libuv uses the handle
  // until its close callback.
  timer->loop->timers.erase(timer);
}

void on_timer(uv_timer_t* handle) {
  auto* timer = static_cast<htimer_t*>(handle->data);
  // With repeat 3 the count goes 3, 2, 1, and the run entered with 1 is the last. The timer can
  // still be read after its callback deleted it, as the close completes later in the loop.
  bool last = timer->repeat != INFINITE && timer->repeat <= 1;
  if (timer->repeat != INFINITE && timer->repeat > 0) --timer->repeat;
  timer->cb(timer);
  if (last && !timer->deleted) htimer_del(timer);
}

// Runs iterations until a stop. After an iteration that handled I/O or posted work, and while
// the gate says events come quickly, the loop polls (non-blocking iterations) for the gate's
// window before it blocks: the answer to what it just delivered usually comes within it.
void run_iterations(hloop_t* loop) {
  using Clock = std::chrono::steady_clock;
  plim::PollGate gate;
  uint64_t seen = loop->activity;
  bool active = false;  // the last iteration handled something
  for (;;) {
    if (active && gate.should_poll()) {
      const auto until = Clock::now() + plim::PollGate::kWindow;
      bool alive = true;
      while (loop->activity == seen && !loop->stop_requested.load(std::memory_order_acquire) &&
             Clock::now() < until) {
        alive = uv_run(&loop->uv, UV_RUN_NOWAIT) != 0;
        if (!alive) break;
      }
      if (!alive || loop->stop_requested.load(std::memory_order_acquire)) break;
      gate.polled(loop->activity != seen);
      // Activity caught while polling loops back to poll again, with active still true; an empty
      // window falls through to the blocking run below.
      if (loop->activity != seen) {
        seen = loop->activity;
        continue;
      }
    }
    const auto start = Clock::now();
    const bool alive = uv_run(&loop->uv, UV_RUN_ONCE) != 0;
    if (!alive || loop->stop_requested.load(std::memory_order_acquire)) break;
    active = loop->activity != seen;
    seen = loop->activity;
    gate.slept(active, Clock::now() - start);
  }
}

}  // namespace

long hv_gettid() {
  thread_local long tid = static_cast<long>(syscall(SYS_gettid));
  return tid;
}

uint64_t gethrtime_us() { return uv_hrtime() / 1000; }
uint64_t gettick_ms() { return uv_hrtime() / 1000000; }

hloop_t* hloop_new(int flags) {
  auto* loop = new hloop_t;
  if (uv_loop_init(&loop->uv) != 0) {
    delete loop;
    return nullptr;
  }
  loop->flags = flags;
  loop->uv.data = loop;
  uv_async_init(&loop->uv, &loop->wake, on_wake);
  loop->wake.data = loop;
  uv_prepare_init(&loop->uv, &loop->before_wait);
  loop->before_wait.data = loop;
  return loop;
}

void hloop_free(hloop_t** pp) {
  if (!pp || !*pp) return;
  hloop_t* loop = *pp;
  *pp = nullptr;
  // The dropped callbacks are destroyed outside the lock, since the destructor of a captured
  // object may post to this loop; such a post takes the mutex and returns at accepting_events.
  std::deque<hevent_cb> dropped;
  {
    std::lock_guard lock(loop->event_mutex);
    loop->accepting_events = false;
    dropped.swap(loop->events);
  }
  dropped.clear();
  // The resolver's queries hold UDP ios and timers of this loop: they go first.
  hdns_loop_cleanup(loop);
  hio_loop_cleanup(loop);
  std::vector<htimer_t*> timers;
  for (auto& [timer, owned] : loop->timers) timers.push_back(timer);
  for (htimer_t* timer : timers) htimer_del(timer);
  loop->before_wait_cb = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&loop->before_wait), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&loop->wake), nullptr);
  // Runs the pending close callbacks, on_timer_closed among them; uv_loop_close fails while
  // handles remain open.
  uv_run(&loop->uv, UV_RUN_DEFAULT);
  uv_loop_close(&loop->uv);
  delete loop;
}

int hloop_run(hloop_t* loop) {
  if (!loop || loop->running.exchange(true)) return -1;
  loop->tid.store(hv_gettid(), std::memory_order_release);
  if (!loop->stop_requested.load(std::memory_order_acquire)) {
    uv_update_time(&loop->uv);
    // A stop requested before the run reaches the wake callback as the loop starts.
    run_iterations(loop);
    // The last iteration's callbacks may have left work for the hook.
    if (loop->before_wait_cb) loop->before_wait_cb();
  }
  loop->running.store(false, std::memory_order_release);
  // Cleared so that a loop kept after its run can be run again.
  loop->stop_requested.store(false, std::memory_order_release);
  if (loop->flags & HLOOP_FLAG_AUTO_FREE) hloop_free(&loop);
  return 0;
}

void hloop_stop(hloop_t* loop) {
  if (!loop) return;
  loop->stop_requested.store(true, std::memory_order_release);
  uv_async_send(&loop->wake);
}

void hloop_post_event(hloop_t* loop, hevent_cb cb) {
  if (!loop || !cb) return;
  std::unique_lock lock(loop->event_mutex);
  if (!loop->accepting_events) return;
  loop->events.push_back(std::move(cb));
  // Sent while the lock is held: hloop_free takes the same lock before it closes the wake handle,
  // so a post that got past the check signals a live handle.
  uv_async_send(&loop->wake);
}

void hloop_set_before_wait(hloop_t* loop, hevent_cb cb) {
  if (!loop) return;
  loop->before_wait_cb = std::move(cb);
  if (loop->before_wait_cb) {
    uv_prepare_start(&loop->before_wait, on_before_wait);
  } else {
    uv_prepare_stop(&loop->before_wait);
  }
}

bool hloop_is_running(const hloop_t* loop) { return loop && loop->running.load(std::memory_order_acquire); }
long hloop_tid(const hloop_t* loop) { return loop ? loop->tid.load(std::memory_order_acquire) : 0; }
// The stored id is 0 before the first run, which no thread has, so the answer is then false.
bool hloop_in_loop_thread(const hloop_t* loop) { return loop && hloop_tid(loop) == hv_gettid(); }
uint64_t hloop_now_ms(const hloop_t* loop) { return uv_now(&loop->uv); }
uint64_t hloop_now_us(const hloop_t*) { return gethrtime_us(); }
void hloop_update_time(hloop_t* loop) { uv_update_time(&loop->uv); }
void hloop_set_userdata(hloop_t* loop, void* userdata) { loop->userdata = userdata; }
void* hloop_userdata(const hloop_t* loop) { return loop->userdata; }

htimer_t* htimer_add(hloop_t* loop, htimer_cb cb, uint32_t timeout_ms, uint32_t repeat) {
  if (!loop || !cb || repeat == 0) return nullptr;
  auto owned = std::make_unique<htimer_t>();
  htimer_t* timer = owned.get();
  timer->loop = loop;
  timer->cb = cb;
  timer->timeout_ms = timeout_ms;
  timer->repeat = repeat;
  uv_timer_init(&loop->uv, &timer->uv);
  timer->uv.data = timer;
  loop->timers.emplace(timer, std::move(owned));
  // A single run passes 0, libuv's value for no repetition. The countdown starts from the loop's
  // cached time, not from the moment of the call.
  uv_timer_start(&timer->uv, on_timer, timeout_ms, repeat == 1 ? 0 : timeout_ms);
  return timer;
}

void htimer_del(htimer_t* timer) {
  if (!timer || timer->deleted) return;
  timer->deleted = true;
  uv_timer_stop(&timer->uv);
  uv_close(reinterpret_cast<uv_handle_t*>(&timer->uv), on_timer_closed);
}

void htimer_reset(htimer_t* timer, uint32_t timeout_ms) {
  if (!timer || timer->deleted) return;
  if (timeout_ms != 0) timer->timeout_ms = timeout_ms;
  uv_timer_start(&timer->uv, on_timer, timer->timeout_ms, timer->repeat == 1 ? 0 : timer->timeout_ms);
}

void htimer_set_userdata(htimer_t* timer, void* userdata) { timer->userdata = userdata; }
void* htimer_userdata(const htimer_t* timer) { return timer->userdata; }
hloop_t* htimer_loop(const htimer_t* timer) { return timer->loop; }
