#include "evlib/event_loop_thread.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "common/plim_thread.h"
#include "evlib/hlog.h"

namespace {

// The loop threads of services that live as long as the process (never destroyed) may be
// in a TLS handshake when the process exits. OpenSSL's own exit handler would free its
// locks and tables under them, so none is registered: this first initialisation of the
// process, before main, asks for none, and the system takes OpenSSL's memory back at exit.
[[maybe_unused]] const bool g_openssl_without_exit_cleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// What a waiting start waits for: the loop running its first posted task (its thread id is
// known then), or the thread body ending without that. A notification rather than a poll:
// a client made per request starts one of these each time, and a poll's sleep would be most
// of what the request costs.
class StartGate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

namespace hv {

EventLoopThread::EventLoopThread(EventLoopPtr loop) {
  if (loop) {
    loop_ = std::move(loop);
  } else {
    loop_ = std::make_shared<EventLoop>();
    owns_loop_ = true;
  }
  status_->store(Status::kInitialized);
}

EventLoopThread::~EventLoopThread() {
  stop(false);
  if (thread_ && thread_->joinable()) {
    if (thread_->get_id() == std::this_thread::get_id()) {
      thread_->detach();
    } else {
      thread_->join();
    }
  }
  thread_.reset();
  status_->store(Status::kDestroyed);
}

void EventLoopThread::start(bool wait, Functor pre, Functor post) {
  int s = status();
  if ((s >= Status::kStarting && s <= Status::kStopping) || loop_->isRunning()) return;
  // An owned loop freed itself when its last run ended; a new run needs a new loop.
  if (owns_loop_ && !loop_->loop()) loop_ = std::make_shared<EventLoop>();
  if (thread_ && thread_->joinable()) thread_->join();  // a body that has ended
  status_->store(Status::kStarting);
  std::shared_ptr<StartGate> gate = wait ? std::make_shared<StartGate>() : nullptr;
  if (gate) loop_->queueInLoop([gate] { gate->open(); });
  thread_ = std::make_shared<std::thread>(plim::start_thread(
      [loop = loop_, status = status_, pre = std::move(pre), post = std::move(post), gate] {
        loop_thread(loop, status, pre, post);
        if (gate) gate->open();
      }));
  if (gate) gate->wait();
}

void EventLoopThread::loop_thread(const EventLoopPtr& loop, const std::shared_ptr<std::atomic<int>>& status,
                                  const Functor& pre, const Functor& post) {
  long tid = hv_gettid();
  hlogi("EventLoopThread started, tid=%ld", tid);
  int starting = Status::kStarting;
  status->compare_exchange_strong(starting, Status::kStarted);
  if (pre) {
    loop->queueInLoop([loop_ptr = loop.get(), pre] {
      if (pre() != 0) loop_ptr->stop();
    });
  }
  loop->run();
  if (post) post();
  // The thread's own TLS state (its random generators) is freed as its loop ends, not left
  // to the thread's exit, which for a detached loop thread may come after the process's.
  OPENSSL_thread_stop();
  status->store(Status::kStopped);
  hlogi("EventLoopThread stopped, tid=%ld", tid);
}

void EventLoopThread::stop(bool wait) {
  if (!owns_loop_ && !thread_) return;
  int s = status();
  if (s < Status::kStarting || s > Status::kPause) return;
  status_->store(Status::kStopping);
  long loop_tid = loop_->tid();
  loop_->stop();
  if (wait && loop_tid != hv_gettid()) join();
}

void EventLoopThread::join() {
  if (!thread_ || !thread_->joinable()) return;
  if (thread_->get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_->join();
  thread_.reset();
}

}  // namespace hv
