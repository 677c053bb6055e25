/*
 * Checks and submits requests, and holds the state that the caller, a transport worker and the
 * deadline timer share. Whichever of them completes the state first decides the result; later
 * completions are ignored. submit_request validates, takes a slot, arms the deadline and only then
 * queues the state. The caller's Request cancels the state and gives the slot back when it is
 * destroyed.
 */
#include <algorithm>

#include "modules/system_http/system_http_request.h"
#include "modules/system_http/system_http_transport.h"
#include "modules/system_http/system_http_url.h"

namespace NodeCompat::SystemHttp {

namespace {

constexpr int32_t kMaxTimeoutMs = 30000;
constexpr size_t kMaxUrlBytes = 8192;
constexpr size_t kMaxBodyBytes = 1048576;
constexpr size_t kMaxHeaderBytes = 65536;

// The characters HTTP allows in a token, used for both methods and header names. Spaces, colons,
// control characters and non-ASCII bytes fall outside it.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(const std::string& text) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool headers_acceptable(const HeaderList& headers) {
  size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return false;
    // CR or LF in a value could start a new header line. The explicit length 3 is needed because
    // the set begins with NUL, which would otherwise end it at once.
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
    total += name.size() + value.size();
    if (total > kMaxHeaderBytes) return false;
  }
  return true;
}

RequestOptions clamped(RequestOptions options) {
  options.timeoutMs = std::clamp(options.timeoutMs, 1, kMaxTimeoutMs);
  return options;
}

}  // namespace

// Takes a place without ever passing kLimit, even when threads race. A failed exchange reloads
// `current`, so the limit is tested again before each new try.
bool Slots::try_take() {
  uint64_t current = count.load();
  while (current < kLimit) {
    if (count.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

// The deadline is computed from the clamped `options` member, not from the moved-from argument, so
// `options` must stay declared before `deadline` in the class.
RequestState::RequestState(RequestOptions opts, CompletionCallback on_complete, ProxyEnvironment env)
    : options(clamped(std::move(opts))),
      environment(std::move(env)),
      deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs)),
      callback(std::move(on_complete)) {}

void RequestState::complete(Result outcome, bool notify) {
  CompletionCallback call;
  {
    std::lock_guard lock(state_mutex);
    if (completed) return;
    if (outcome.proxySource.empty()) outcome.proxySource = proxySource;
    result = std::move(outcome);
    completed = true;
    // The running mark is set under the same lock that sets `completed`, so cancel() either
    // removes the callback before this point or sees it running and waits.
    if (notify && callback) {
      call = callback;
      callbackRunning = true;
      callbackThread = std::this_thread::get_id();
    }
    done.notify_all();
  }
  if (!call) return;
  try {
    // Runs without the lock, because the callback may reach code that needs it. Exceptions are
    // swallowed so that the mark is always cleared; otherwise cancel() would wait forever.
    call();
  } catch (...) {
  }
  std::lock_guard lock(state_mutex);
  callbackRunning = false;
  callbackThread = {};
  done.notify_all();
}

void RequestState::fail(const std::string& code, const std::string& message, bool notify) {
  Result failure;
  failure.errorCode = code;
  failure.errorMessage = message;
  complete(std::move(failure), notify);
}

// The callback is dropped first, then a running one is awaited, and only then is the state failed.
// On an already completed request the failure changes nothing and its result stays.
void RequestState::cancel() {
  {
    std::unique_lock lock(state_mutex);
    callback = nullptr;
    const auto self = std::this_thread::get_id();
    // The thread test lets a callback end up in cancel() on its own thread without waiting for
    // itself.
    done.wait(lock, [&] { return !callbackRunning || callbackThread == self; });
  }
  fail("ERR_CANCELLED", "request cancelled", false);
  close_handles();
  cancel_deadline();
}

void RequestState::close_handles() {
  std::lock_guard lock(io_mutex);
  handleClosed = true;
  // curl_multi_wakeup may be called from another thread and ends a worker's poll early. io_mutex
  // guards the `multi` pointer while it is used.
  if (multi) curl_multi_wakeup(multi);
}

void RequestState::cancel_deadline() {
  DeadlineQueue::TimerId timer = 0;
  std::shared_ptr<DeadlineQueue> queue;
  {
    std::lock_guard lock(state_mutex);
    // Swapping in 0 means that only one caller gets the real timer id. The removal happens after
    // unlocking, since the timer's own callback takes state_mutex through fail().
    timer = std::exchange(deadlineTimer, 0);
    queue = deadlines;
  }
  if (queue) queue->remove(timer);
}

bool RequestState::is_completed() {
  std::lock_guard lock(state_mutex);
  return completed;
}

bool RequestState::is_ready() { return is_completed(); }

Result RequestState::take_result() {
  std::lock_guard lock(state_mutex);
  if (!completed || taken) {
    Result not_ready;
    not_ready.errorCode = "ERR_RESULT_NOT_READY";
    not_ready.errorMessage = "result unavailable";
    return not_ready;
  }
  taken = true;
  return std::move(result);
}

Request::Request(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
Request::~Request() {
  state_->cancel();
  // The slot goes with the caller's handle: a worker may still hold the state for a
  // moment after the completion, and a caller that drops a finished request and submits
  // the next one at once must not be refused as full.
  std::lock_guard lock(state_->state_mutex);
  state_->slot.reset();
}
bool Request::is_ready() const { return state_->is_ready(); }
Result Request::take_result() { return state_->take_result(); }
void Request::cancel() { state_->cancel(); }

std::shared_ptr<Request> submit_request(RequestOptions options, CompletionCallback on_complete) {
  Transport& transport = Transport::instance();
  auto state = std::make_shared<RequestState>(std::move(options), std::move(on_complete), read_proxy_environment());
  // Created before the checks so that a refusal can return it as an already completed request.
  auto handle = std::make_shared<Request>(state);
  auto refuse = [&](const char* code, const char* message) {
    state->fail(code, message, true);
    return handle;
  };

  const RequestOptions& opts = state->options;
  ParsedUrl url;
  if (opts.url.size() > kMaxUrlBytes || !parse_url(opts.url, url)) return refuse("ERR_INVALID_URL", "invalid request URL");
  if (opts.body.size() > kMaxBodyBytes) return refuse("ERR_REQUEST_TOO_LARGE", "request exceeds size limit");
  if (!is_token(opts.method)) return refuse("ERR_INVALID_METHOD", "invalid request method");
  if (!headers_acceptable(opts.headers)) return refuse("ERR_INVALID_HEADER", "invalid request headers");
  // Taken after validation, so malformed requests use up no slot. From the next line on the state
  // owns it, and the later refusals need no release of their own.
  if (!transport.slots()->try_take()) return refuse("ERR_QUEUE_FULL", "request queue is full");
  state->slot.emplace(transport.slots());

  // The deadline counts from submission, so time spent in the queue is part of it.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state->deadline -
                                                                          std::chrono::steady_clock::now());
  // At least 1 ms is armed even if the deadline has passed. The conversion truncates, so a timeout
  // of 12000 usually arms 11999.
  const auto due = static_cast<uint32_t>(std::max<int64_t>(1, std::clamp<int64_t>(left.count(), 0, 30000)));
  {
    // Held across create() so that a timer firing at once blocks in fail() until its id has been
    // stored.
    std::lock_guard lock(state->state_mutex);
    state->deadlines = transport.deadlines();
    // The weak pointer keeps the timer from prolonging the request's life. The timeout is recorded
    // before the worker is woken, so an error from the interrupted transfer cannot replace it.
    state->deadlineTimer = transport.deadlines()->create(due, [weak = std::weak_ptr<RequestState>(state)] {
      if (auto live = weak.lock()) {
        live->fail("ERR_TIMEOUT", "request timed out", true);
        live->close_handles();
      }
    });
    if (state->deadlineTimer == 0) {
      state->deadlines.reset();
    }
  }
  if (!state->deadlines) return refuse("ERR_NETWORK", "cannot arm request deadline");
  if (!transport.enqueue(state)) {
    // The timer is already armed here and has to be withdrawn before the refusal.
    state->cancel_deadline();
    return refuse("ERR_SHUTDOWN", "HTTP transport is shutting down");
  }
  return handle;
}

}  // namespace NodeCompat::SystemHttp
