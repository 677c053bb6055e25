#pragma once

// The event library's loop: one libuv loop run by one thread. Other threads reach it only
// through posted events and the stop request; everything else runs on the loop thread.

#include <cstdint>
#include <functional>

struct hloop_s;
struct htimer_s;
using hloop_t = hloop_s;
using htimer_t = htimer_s;

using hevent_cb = std::function<void()>;
using htimer_cb = void (*)(htimer_t* timer);

enum hloop_flag_e {
  HLOOP_FLAG_AUTO_FREE = 1,  // the loop frees itself when its run ends
};

constexpr uint32_t INFINITE = static_cast<uint32_t>(-1);

hloop_t* hloop_new(int flags = HLOOP_FLAG_AUTO_FREE);
// Frees a loop that is not running (or whose run has ended): the resolver context first,
// then every io (open ones are closed, their close callbacks run), then timers and posted
// events (dropped without running). Sets *loop to null.
void hloop_free(hloop_t** loop);
// Runs on the calling thread until hloop_stop; an auto-free loop is freed on the way out.
// Returns 0, or -1 when the loop is already running.
int hloop_run(hloop_t* loop);
// Any thread: the run ends after the current iteration; a loop that has not run yet ends
// its first run at once.
void hloop_stop(hloop_t* loop);
// Any thread: queues `cb` to run on the loop thread. Events run one at a time in the order
// they were posted; never inside this call. Dropped once the loop has stopped or is freed.
void hloop_post_event(hloop_t* loop, hevent_cb cb);

// Loop thread: `cb` runs once in every iteration just before the loop waits for I/O, so after
// all the callbacks of the iteration, and once more as the run ends. Null removes it.
void hloop_set_before_wait(hloop_t* loop, hevent_cb cb);

bool hloop_is_running(const hloop_t* loop);
// The kernel thread id of the thread running the loop (0 before its first run).
long hloop_tid(const hloop_t* loop);
bool hloop_in_loop_thread(const hloop_t* loop);
// The loop's clock: cached at the start of each iteration; hloop_update_time refreshes it.
uint64_t hloop_now_ms(const hloop_t* loop);
uint64_t hloop_now_us(const hloop_t* loop);
void hloop_update_time(hloop_t* loop);
void hloop_set_userdata(hloop_t* loop, void* userdata);
void* hloop_userdata(const hloop_t* loop);

// Monotonic clocks independent of any loop.
uint64_t gethrtime_us();
uint64_t gettick_ms();
long hv_gettid();

// Timers, loop thread only. `repeat` counts the runs (INFINITE for ever); a timer whose last
// run has happened is deleted after its callback returns. The callback may delete its timer.
htimer_t* htimer_add(hloop_t* loop, htimer_cb cb, uint32_t timeout_ms, uint32_t repeat = 1);
void htimer_del(htimer_t* timer);
// Restarts the countdown, with a new timeout when `timeout_ms` is non-zero.
void htimer_reset(htimer_t* timer, uint32_t timeout_ms = 0);
void htimer_set_userdata(htimer_t* timer, void* userdata);
void* htimer_userdata(const htimer_t* timer);
hloop_t* htimer_loop(const htimer_t* timer);
