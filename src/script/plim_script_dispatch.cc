/*
 * Stands between callers on any thread and one script endpoint that is to be driven from the
 * thread that bound it. start binds the endpoint and waits for its prepare. invoke records a
 * pending entry, then calls the endpoint directly on the owner thread or queues the request on
 * others; the owner-loop calls that run the script drain that queue first. An entry leaves the
 * pending map through an answer, the timeout sweep in owner_update or stop, and whichever removes
 * it delivers the result. Where both locks are needed, owner_mutex is taken before state_mutex.
 */
#include "script/plim_script_dispatch.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace plim {

namespace err = script_error;

namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// Folds in one byte at a time, xor before multiply, so the order of the bytes matters. An empty
// string gives the starting value.
uint64_t fnv1a64(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

struct PendingKey {
  std::string instance;
  std::string id;
  bool operator==(const PendingKey&) const = default;
};

struct PendingKeyHash {
  size_t operator()(const PendingKey& key) const {
    const uint64_t h1 = fnv1a64(key.instance);
    const uint64_t h2 = fnv1a64(key.id);
    // The mix treats h1 and h2 differently, so swapping instance and id generally gives another
    // hash; a plain xor would not tell them apart.
    return static_cast<size_t>(h1 ^ (h2 + 0x9e3779b97f4a7c15ull + (h1 << 6) + (h1 >> 2)));
  }
};

// An accepted invoke. The ticket tells this acceptance apart from a later one that reuses
// the id, so a late answer or a queued call meant for an earlier one cannot reach it.
struct PendingInvoke {
  int64_t deadline = kNoDeadline;
  PlimScriptCompletion done;
  uint64_t ticket = 0;
};

// A call into the endpoint that a thread other than the owner thread asked for.
struct QueuedInvoke {
  PendingKey key;
  uint64_t ticket = 0;
  PlimScriptInvokeRequest request;
};
using QueuedCall = std::variant<QueuedInvoke, PlimScriptEvent>;

// Lets start wait for the prepare answer, which may come at once or from another thread. The first
// result wins and later ones are ignored.
struct StartupBarrier {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  PlimScriptResult result;

  void complete(PlimScriptResult value) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      result = std::move(value);
      done = true;
    }
    done_cv.notify_all();
  }
};

int64_t nanoseconds_of(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// now + timeout_ms, saturating at the no-deadline value.
int64_t deadline_after(int64_t now_ns, int64_t timeout_ms) {
  int64_t span = 0;
  int64_t deadline = 0;
  // Milliseconds become nanoseconds: with now at 1000, a timeout of 5 gives 5000000 + 1000 =
  // 5001000. A timeout of 9223372036855 ms already overflows the multiplication and so means no
  // deadline.
  if (__builtin_mul_overflow(timeout_ms, int64_t{1000000}, &span) ||
      __builtin_add_overflow(now_ns, span, &deadline))
    return kNoDeadline;
  return deadline;
}

// Every caller's completion runs through here: an empty one drops the result, and what
// it throws is ignored (its pending entry is already gone).
void deliver(PlimScriptCompletion& done, PlimScriptResult result) {
  if (!done) return;
  try {
    done(std::move(result));
  } catch (...) {
  }
}

}  // namespace

// Held by shared_ptr so that completions and the event sink can carry weak references: an endpoint
// that answers after the dispatch is gone finds no state and the answer is dropped.
struct PlimScriptDispatch::SharedState : std::enable_shared_from_this<SharedState> {
  explicit SharedState(PlimScriptDispatchOptions opts) : options(std::move(opts)) {
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  }

  PlimScriptDispatchOptions options;
  // Released before an endpoint's prepare, invoke or deliver_event is called and before a
  // completion or handler runs, since these may come back into the dispatch and this mutex is not
  // recursive.
  std::mutex state_mutex;
  // Serialises the calls into the endpoint. Recursive, because a script call made under it may
  // enter the dispatch again on the same thread, for example to invoke or to send an event.
  std::recursive_mutex owner_mutex;
  // Guarded by state_mutex:
  std::shared_ptr<IPlimScriptEndpoint> endpoint;
  uint64_t generation = 0;       // of the bound endpoint
  std::thread::id owner_thread;  // the thread that bound it
  std::unordered_map<PendingKey, PendingInvoke, PendingKeyHash> pending;
  std::deque<QueuedCall> queued;
  // Starts at 1, so the default ticket 0 belongs to no accepted invoke.
  uint64_t next_ticket = 1;
  EventHandler event_handler;
  bool stopped = false;

  int64_t now_ns() const { return nanoseconds_of(options.clock()); }
  static bool expired(const PendingInvoke& invoke, int64_t now) {
    // A deadline equal to now has passed already.
    return invoke.deadline != kNoDeadline && invoke.deadline <= now;
  }

  // Completes the pending invoke (key, ticket) when it is still there; else drops the result.
  void complete(const PendingKey& key, uint64_t ticket, PlimScriptResult result) {
    PlimScriptCompletion done;
    {
      std::lock_guard lock(state_mutex);
      auto found = pending.find(key);
      // The id may be pending again for a later invoke: if ticket 3 timed out and the id came back
      // as ticket 7, a late answer for 3 stops here and leaves 7 waiting.
      if (found == pending.end() || found->second.ticket != ticket) return;
      done = std::move(found->second.done);
      // Erased before delivery, so the completion can reuse the same id at once.
      pending.erase(found);
    }
    deliver(done, std::move(result));
  }

  // With owner_mutex held.
  void call_invoke(const std::shared_ptr<IPlimScriptEndpoint>& target, const PendingKey& key, uint64_t ticket,
                   const PlimScriptInvokeRequest& request) {
    // Carries the key and ticket and not the caller's completion, which stays in the pending map
    // where a timeout or stop can still claim it.
    auto completion = [weak = weak_from_this(), key, ticket](PlimScriptResult result) {
      if (auto state = weak.lock()) state->complete(key, ticket, std::move(result));
    };
    try {
      target->invoke(request, std::move(completion));
    } catch (...) {
      // Has no effect if the endpoint answered before it threw, since the entry is then gone.
      complete(key, ticket, PlimScriptResult::failure(err::kHandlerThrew, err::kEndpointInvokeRaised));
    }
  }

  static void call_deliver_event(const std::shared_ptr<IPlimScriptEndpoint>& target, const PlimScriptEvent& event) {
    try {
      target->deliver_event(event);
    } catch (...) {
    }
  }

  // With owner_mutex held, on the owner thread: makes the calls that other threads queued.
  // An invoke that is no longer pending is skipped; one whose deadline has passed is left
  // to the timeout sweep, so it never reaches the script.
  void drain_queued() {
    std::deque<QueuedCall> calls;
    {
      std::lock_guard lock(state_mutex);
      if (queued.empty()) return;
      // Takes the whole batch, so the lock is free while the calls run; what is queued meanwhile
      // waits for the next drain.
      calls.swap(queued);
    }
    const int64_t now = now_ns();
    for (QueuedCall& call : calls) {
      std::shared_ptr<IPlimScriptEndpoint> target;
      {
        std::lock_guard lock(state_mutex);
        // Checked again for each call, because an earlier one in the batch may have stopped the
        // dispatch. The rest is then dropped, and stop has answered its pending invokes.
        if (stopped || !endpoint) return;
        if (auto* invoke = std::get_if<QueuedInvoke>(&call)) {
          auto found = pending.find(invoke->key);
          if (found == pending.end() || found->second.ticket != invoke->ticket || expired(found->second, now))
            continue;
        }
        // This reference keeps the endpoint alive through the call even if the call stops the
        // dispatch.
        target = endpoint;
      }
      if (auto* invoke = std::get_if<QueuedInvoke>(&call))
        call_invoke(target, invoke->key, invoke->ticket, invoke->request);
      else
        call_deliver_event(target, std::get<PlimScriptEvent>(call));
    }
  }

  // With owner_mutex held.
  void sweep_timeouts() {
    const int64_t now = now_ns();
    std::vector<PlimScriptCompletion> timed_out;
    {
      std::lock_guard lock(state_mutex);
      if (stopped) return;
      for (auto it = pending.begin(); it != pending.end();) {
        if (expired(it->second, now)) {
          // Only collected here and delivered after the lock is released, so a timed-out caller
          // may invoke again from its completion.
          timed_out.push_back(std::move(it->second.done));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (PlimScriptCompletion& done : timed_out)
      deliver(done, PlimScriptResult::failure(err::kTimeout, err::kInvokeTimedOut));
  }

  static void on_script_event(const std::weak_ptr<SharedState>& weak, PlimScriptEvent event) {
    const std::shared_ptr<SharedState> state = weak.lock();
    if (!state) return;
    EventHandler handler;
    {
      std::lock_guard lock(state->state_mutex);
      // Drops events after a stop, once the endpoint is unbound, or when they name another
      // instance.
      if (state->stopped || !state->endpoint || event.instance != state->options.instance) return;
      // Copied so that it runs unlocked and may replace itself through set_event_handler.
      handler = state->event_handler;
    }
    if (!handler) return;
    try {
      handler(std::move(event));
    } catch (...) {
    }
  }

  // Under owner_mutex: calls `call` on the bound endpoint's owner loop, or answers
  // `without` when no endpoint (none once stopped) or no owner loop is there.
  template <typename Call>
  bool forward(bool drain, bool without, Call call) {
    std::lock_guard owner(owner_mutex);
    // Comes before the endpoint is read, so that a drained call that stops the dispatch leads to
    // the fallback answer below.
    if (drain) drain_queued();
    std::shared_ptr<IPlimScriptEndpoint> bound;
    {
      std::lock_guard lock(state_mutex);
      bound = endpoint;
    }
    // The cast gives null both for no endpoint and for one that has no owner loop.
    auto* loop = dynamic_cast<IPlimScriptOwnerLoop*>(bound.get());
    return loop ? call(*loop) : without;
  }
};

PlimScriptDispatch::PlimScriptDispatch(PlimScriptDispatchOptions options)
    : state_(std::make_shared<SharedState>(std::move(options))) {}

PlimScriptDispatch::~PlimScriptDispatch() { stop(); }

PlimScriptResult PlimScriptDispatch::start(std::shared_ptr<IPlimScriptEndpoint> endpoint,
                                           PlimScriptPrepareRequest request) {
  SharedState& state = *state_;
  if (!endpoint) return PlimScriptResult::failure(err::kRuntimeUnavailable, err::kEndpointNotBound);
  // An empty instance takes the dispatch's own name; any other name must match it. These checks
  // come before binding, so a refusal here leaves the given endpoint untouched, without a stop.
  if (request.instance.empty()) request.instance = state.options.instance;
  if (request.instance != state.options.instance)
    return PlimScriptResult::failure(err::kInstanceMismatch, err::kEndpointInstanceMismatch);
  if (endpoint->generation() != request.generation)
    return PlimScriptResult::failure(err::kEnvelopeMissingField, err::kEndpointGenerationMismatch);

  std::unique_lock owner(state.owner_mutex);
  {
    std::lock_guard lock(state.state_mutex);
    if (state.stopped) return PlimScriptResult::failure(err::kRuntimeUnavailable, err::kDispatchIsStopped);
    if (state.endpoint) return PlimScriptResult::failure(err::kRuntimeUnavailable, err::kEndpointAlreadyStarted);
    state.endpoint = endpoint;
    state.generation = endpoint->generation();
    // The thread that calls start becomes the owner: invokes and events from any other thread are
    // queued for it.
    state.owner_thread = std::this_thread::get_id();
  }

  // Set before prepare, so events the script sends while it loads can already arrive.
  endpoint->set_event_sink([weak = state.weak_from_this()](PlimScriptEvent event) {
    SharedState::on_script_event(weak, std::move(event));
  });

  // Shared with the completion, so an answer that comes after the wait timed out still writes to
  // live memory; nobody reads it then.
  auto barrier = std::make_shared<StartupBarrier>();
  PlimScriptCompletion prepared = [barrier](PlimScriptResult result) { barrier->complete(std::move(result)); };
  try {
    endpoint->prepare(request, prepared);
  } catch (...) {
    prepared(PlimScriptResult::failure(err::kEntryFailed, err::kPrepareRaised));
  }

  PlimScriptResult result;
  {
    std::unique_lock wait(barrier->mutex);
    try {
      // Real time, not the options' clock: this bounds how long the logic thread blocks.
      auto deadline = std::chrono::steady_clock::now();
      // With a startup deadline of zero or less the wait ends at once, but an answer given inside
      // prepare still counts, because the condition is tested before waiting.
      if (state.options.startup_deadline > 0) deadline += std::chrono::milliseconds(state.options.startup_deadline);
      if (barrier->done_cv.wait_until(wait, deadline, [&] { return barrier->done; }))
        result = barrier->result;
      else
        result = PlimScriptResult::failure(err::kTimeout, err::kStartupDeadlineExceeded);
    } catch (...) {
      if (!barrier->done) {
        barrier->result = PlimScriptResult::failure(err::kEntryFailed, err::kPrepareRaised);
        barrier->done = true;
      }
      result = barrier->result;
    }
  }

  if (result.ok) {
    // A successful answer is not enough: the endpoint must also report ready, otherwise it is
    // unbound and stopped like a failed one.
    if (endpoint->is_ready()) return result;
    result = PlimScriptResult::failure(err::kRuntimeUnavailable, err::kPrepareNotReady);
  }
  {
    std::lock_guard lock(state.state_mutex);
    // A stop made on this thread during prepare may already have taken the endpoint; its state is
    // then left as it is.
    if (state.endpoint == endpoint) {
      state.endpoint.reset();
      state.generation = 0;
      state.owner_thread = {};
    }
  }
  // The endpoint is stopped with the owner lock released and after it was unbound, so no new call
  // can be routed to it.
  owner.unlock();
  endpoint->set_event_sink(nullptr);
  endpoint->stop();
  return result;
}

void PlimScriptDispatch::invoke(std::string id, std::string name, std::string payload, PlimScriptCompletion done,
                                int64_t timeout_ms) {
  // Without a completion nothing is invoked at all, not even for its side effects.
  if (!done) return;
  if (id.empty() || name.empty()) {
    deliver(done, PlimScriptResult::failure(err::kEnvelopeMissingField, err::kInvokeIdAndNameRequired));
    return;
  }
  SharedState& state = *state_;
  std::unique_lock owner(state.owner_mutex);
  std::unique_lock lock(state.state_mutex);
  // Refusals complete with both locks released, so a completion may enter the dispatch.
  auto refuse = [&](const char* code, const char* message) {
    // Both locks go before the caller's completion is called, the inner one first.
    lock.unlock();
    owner.unlock();
    deliver(done, PlimScriptResult::failure(code, message));
  };
  if (state.stopped || !state.endpoint) return refuse(err::kRuntimeUnavailable, err::kNoEndpointRunning);
  PendingKey key{state.options.instance, id};
  // Only ids still waiting for an answer collide; a completed or timed-out id can be used again.
  if (state.pending.contains(key)) return refuse(err::kDuplicateRequestId, err::kRequestIdPending);

  // A timeout below 1 takes the default, and a default below 1 means no deadline: with a default
  // of 0, passing 0 waits without limit.
  const int64_t effective = timeout_ms >= 1 ? timeout_ms : state.options.default_timeout;
  const int64_t deadline = effective >= 1 ? deadline_after(state.now_ns(), effective) : kNoDeadline;
  const uint64_t ticket = state.next_ticket++;
  // Entered before the endpoint is called, since it may answer from inside invoke and complete
  // must find the entry then.
  state.pending.emplace(key, PendingInvoke{deadline, std::move(done), ticket});
  PlimScriptInvokeRequest request{state.options.instance, state.generation, std::move(id), std::move(name),
                                  std::move(payload)};
  if (std::this_thread::get_id() != state.owner_thread) {
    // The deadline runs from acceptance, so time spent in the queue counts towards the timeout.
    state.queued.emplace_back(QueuedInvoke{std::move(key), ticket, std::move(request)});
    return;
  }
  std::shared_ptr<IPlimScriptEndpoint> target = state.endpoint;
  // Only the state lock is released; the owner lock stays held through the call.
  lock.unlock();
  state.call_invoke(target, key, ticket, request);
}

void PlimScriptDispatch::send_event(std::string name, std::string payload) {
  if (name.empty()) return;
  SharedState& state = *state_;
  std::lock_guard owner(state.owner_mutex);
  std::unique_lock lock(state.state_mutex);
  if (state.stopped || !state.endpoint) return;
  PlimScriptEvent event{state.options.instance, state.generation, std::move(name), std::move(payload)};
  if (std::this_thread::get_id() != state.owner_thread) {
    // Shares the queue with invokes, so queued events and invokes are made in the order they were
    // accepted.
    state.queued.emplace_back(std::move(event));
    return;
  }
  std::shared_ptr<IPlimScriptEndpoint> target = state.endpoint;
  lock.unlock();
  SharedState::call_deliver_event(target, event);
}

void PlimScriptDispatch::set_event_handler(EventHandler handler) {
  std::lock_guard lock(state_->state_mutex);
  // Swapping moves the old handler into the parameter, which is destroyed after the lock is
  // released. Once stopped, the new handler is dropped.
  if (!state_->stopped) std::swap(state_->event_handler, handler);
}

void PlimScriptDispatch::stop() {
  SharedState& state = *state_;
  std::shared_ptr<IPlimScriptEndpoint> endpoint;
  // These are filled under the locks but used or destroyed after them, so no caller's completion
  // runs, and no handler or queued payload is destroyed, inside the locked block.
  std::vector<PlimScriptCompletion> stopped_invokes;
  EventHandler dropped_handler;
  std::deque<QueuedCall> dropped_calls;
  {
    std::lock_guard owner(state.owner_mutex);
    std::lock_guard lock(state.state_mutex);
    // Makes stop repeatable, which the destructor relies on after an explicit stop.
    if (state.stopped) return;
    state.stopped = true;
    endpoint = std::move(state.endpoint);
    state.endpoint.reset();
    state.generation = 0;
    state.owner_thread = {};
    stopped_invokes.reserve(state.pending.size());
    for (auto& [key, invoke] : state.pending) stopped_invokes.push_back(std::move(invoke.done));
    state.pending.clear();
    dropped_handler = std::move(state.event_handler);
    state.event_handler = nullptr;
    dropped_calls.swap(state.queued);
  }
  // Callers get their failure before the endpoint stops; answers the endpoint still gives find no
  // pending entry.
  for (PlimScriptCompletion& done : stopped_invokes)
    deliver(done, PlimScriptResult::failure(err::kRuntimeUnavailable, err::kDispatchStopped));
  if (endpoint) {
    endpoint->set_event_sink(nullptr);
    endpoint->stop();
  }
}

bool PlimScriptDispatch::is_endpoint_ready() const {
  std::shared_ptr<IPlimScriptEndpoint> bound;
  {
    std::lock_guard lock(state_->state_mutex);
    if (state_->stopped) return false;
    bound = state_->endpoint;
  }
  // Asked outside state_mutex, on a reference that keeps the endpoint alive meanwhile.
  return bound && bound->is_ready();
}

uint64_t PlimScriptDispatch::endpoint_generation() const {
  std::lock_guard lock(state_->state_mutex);
  // Zero while nothing is bound and after a stop.
  return state_->generation;
}

std::string PlimScriptDispatch::endpoint_backend_name() const {
  std::shared_ptr<IPlimScriptEndpoint> bound;
  {
    std::lock_guard lock(state_->state_mutex);
    bound = state_->endpoint;
  }
  return bound ? bound->backend_name() : "none";
}

// Returned without a lock, since the instance name does not change after construction.
const std::string& PlimScriptDispatch::instance_name() const { return state_->options.instance; }

// The owner-loop forwarders. The ones the logic thread calls to run the script first
// make the calls that other threads queued.
bool PlimScriptDispatch::owner_init() {
  return state_->forward(true, true, [](IPlimScriptOwnerLoop& loop) { return loop.owner_init(); });
}

void PlimScriptDispatch::owner_update(float dt) {
  // Held across both steps and taken again inside forward, which the recursive mutex allows. The
  // sweep comes last, so an answer given during this update beats its timeout, and a queued invoke
  // that the drain skipped as expired is answered here.
  std::lock_guard owner(state_->owner_mutex);
  // The comma expression turns a void call into the bool that forward needs; the value is ignored.
  state_->forward(true, false, [dt](IPlimScriptOwnerLoop& loop) { return loop.owner_update(dt), false; });
  state_->sweep_timeouts();
}

void PlimScriptDispatch::owner_shutdown() {
  // Does not drain, so queued calls do not start script work during shutdown.
  state_->forward(false, false, [](IPlimScriptOwnerLoop& loop) { return loop.owner_shutdown(), false; });
}

bool PlimScriptDispatch::owner_post_shutdown() {
  // With no endpoint bound there is nothing left to tear down, so the answer is true.
  return state_->forward(false, true, [](IPlimScriptOwnerLoop& loop) { return loop.owner_post_shutdown(); });
}

void PlimScriptDispatch::owner_run_loop() {
  state_->forward(true, false, [](IPlimScriptOwnerLoop& loop) { return loop.owner_run_loop(), false; });
}

bool PlimScriptDispatch::owner_is_running() {
  return state_->forward(false, false, [](IPlimScriptOwnerLoop& loop) { return loop.owner_is_running(); });
}

bool PlimScriptDispatch::owner_pump_pending_jobs() {
  return state_->forward(true, true, [](IPlimScriptOwnerLoop& loop) { return loop.owner_pump_pending_jobs(); });
}

void PlimScriptDispatch::owner_stop_workers() {
  state_->forward(false, false, [](IPlimScriptOwnerLoop& loop) { return loop.owner_stop_workers(), false; });
}

bool PlimScriptDispatch::owner_take_exit_request() {
  return state_->forward(false, false, [](IPlimScriptOwnerLoop& loop) { return loop.owner_take_exit_request(); });
}

}  // namespace plim
