#include "evlib/http_hijack.h"

#include <climits>

#include "evlib/http_handler.h"

namespace hv {
namespace detail {

namespace {

using StatePtr = std::shared_ptr<HttpHijackState>;

// The connection's handler while the connection is still this one (a data callback may have
// closed it meanwhile), else null.
HttpHandler* live_handler(const StatePtr& st) {
  std::lock_guard lock(st->mutex);
  if (!st->io || hio_id(st->io) != st->io_id) return nullptr;
  return st->handler;
}

// Loop thread: starts reading unless it already runs.
void start_reading(const StatePtr& st) {
  HttpHandler* handler = nullptr;
  {
    std::lock_guard lock(st->mutex);
    if (st->reading || !st->io || hio_id(st->io) != st->io_id || !st->handler) return;
    st->reading = true;
    handler = st->handler;
  }
  if (handler->readStart() != 0) {
    std::lock_guard lock(st->mutex);
    st->reading = false;
  }
}

// Loop thread: hands pending input to the data callback (outside the lock); reading that was
// stopped because input piled up resumes once it has been taken.
// Under the state's lock: the end callback, once, when the end came and every byte before
// it was taken.
std::function<void()> take_end_locked(HttpHijackState& st) {
  if (!st.input_ended || st.end_notified || !st.pending.empty() || !st.end_cb ||
      st.state.load() != HttpHijackState::kAccepted) {
    return nullptr;
  }
  st.end_notified = true;
  return std::move(st.end_cb);
}

void deliver_pending(const StatePtr& st) {
  std::function<void(const char*, size_t)> cb;
  std::string bytes;
  bool resume = false;
  {
    std::lock_guard lock(st->mutex);
    if (st->state.load() != HttpHijackState::kAccepted || !st->data_cb) return;
    if (!st->pending.empty()) {
      cb = st->data_cb;
      bytes.swap(st->pending);
    }
    resume = st->capped;
    st->capped = false;
  }
  if (cb) cb(bytes.data(), bytes.size());
  std::function<void()> ended;
  {
    std::lock_guard lock(st->mutex);
    ended = take_end_locked(*st);
  }
  if (ended) {
    ended();
  } else if (resume) {
    start_reading(st);
  }
}

void run_op(const StatePtr& st, HttpHijackOp op) {
  HttpHandler* handler = live_handler(st);
  if (!handler) return;
  const bool accepted = st->state.load() == HttpHijackState::kAccepted;
  switch (op) {
    case kHijackAccept:
      if (!accepted) return;
      handler->protocol = HttpHandler::RAW;
      deliver_pending(st);
      start_reading(st);
      break;
    case kHijackClose:
      handler->readStop();
      hio_close(handler->io);
      break;
    case kHijackResume:
      if (handler->protocol != HttpHandler::RAW || !accepted) return;
      deliver_pending(st);
      start_reading(st);
      break;
    case kHijackPause: {
      if (handler->protocol != HttpHandler::RAW || !accepted) return;
      {
        std::lock_guard lock(st->mutex);
        // A pause by the owner outranks the pause for piled-up input.
        st->capped = false;
        if (!st->reading) return;
        st->reading = false;
      }
      handler->readStop();
      break;
    }
    case kHijackDeliver:
      deliver_pending(st);
      break;
  }
}

}  // namespace

int post_hijack_op(const StatePtr& st, HttpHijackOp op) {
  std::lock_guard lock(st->mutex);
  if (!st->io || !st->handler || hio_id(st->io) != st->io_id) return -1;
  hloop_post_event(st->loop, [st, op] { run_op(st, op); });
  return 0;
}

int hijack_input(const StatePtr& st, const char* data, size_t len) {
  if (!st) return -1;
  std::function<void(const char*, size_t)> cb;
  std::string bytes;
  HttpHandler* cap_handler = nullptr;
  {
    std::lock_guard lock(st->mutex);
    if (st->state.load() == HttpHijackState::kClosed) return static_cast<int>(len);
    st->pending.append(data, len);
    if (st->state.load() == HttpHijackState::kAccepted && st->data_cb) {
      cb = st->data_cb;
      bytes.swap(st->pending);
    } else if (st->pending.size() >= kHijackPendingCap && st->reading) {
      // Nobody takes the input yet: stop reading rather than hold without bound.
      st->reading = false;
      st->capped = true;
      cap_handler = st->handler;
    }
  }
  if (cb) cb(bytes.data(), bytes.size());
  if (cap_handler) cap_handler->readStop();
  return static_cast<int>(len);
}

int hijack_input_end(const StatePtr& st) {
  if (!st) return -1;
  std::function<void()> ended;
  {
    std::lock_guard lock(st->mutex);
    if (!st->end_cb) return -1;
    st->input_ended = true;
    ended = take_end_locked(*st);
  }
  if (ended) ended();
  return 0;
}

void hijack_closed(const StatePtr& st, HttpHandler* handler) {
  std::function<void()> close_cb;
  {
    std::lock_guard lock(st->mutex);
    if (st->handler == handler) {
      st->handler = nullptr;
      st->io = nullptr;
    }
    st->state.store(HttpHijackState::kClosed);
    st->closed = true;
    st->reading = false;
    st->capped = false;
    if (st->close_cb && !st->close_notified) {
      st->close_notified = true;
      close_cb = std::move(st->close_cb);
    }
    st->data_cb = nullptr;
    st->close_cb = nullptr;
    st->end_cb = nullptr;
    st->pending.clear();
  }
  if (close_cb) close_cb();
}

}  // namespace detail

void HttpRawChannel::setDataCallback(std::function<void(const char* data, size_t len)> cb) {
  bool deliver = false;
  {
    std::lock_guard lock(st_->mutex);
    if (st_->closed) return;
    st_->data_cb = std::move(cb);
    deliver = st_->state.load() == detail::HttpHijackState::kAccepted && !st_->pending.empty();
  }
  if (deliver) detail::post_hijack_op(st_, detail::kHijackDeliver);
}

void HttpRawChannel::setCloseCallback(std::function<void()> cb) {
  {
    std::lock_guard lock(st_->mutex);
    if (!st_->closed) {
      st_->close_cb = std::move(cb);
      return;
    }
    if (st_->close_notified) return;
    st_->close_notified = true;
  }
  if (cb) cb();
}

void HttpRawChannel::setEndCallback(std::function<void()> cb) {
  std::lock_guard lock(st_->mutex);
  if (!st_->closed) st_->end_cb = std::move(cb);
}

int HttpRawChannel::write(const void* data, size_t len) {
  if ((!data && len > 0) || len > static_cast<size_t>(INT_MAX)) return -1;
  if (st_->state.load() != detail::HttpHijackState::kAccepted) return -1;
  auto checked_write = [&]() -> int {
    hio_t* io = st_->io;
    if (!io || hio_id(io) != st_->io_id || !hio_is_opened(io)) return -1;
    return hio_write(io, data, len);
  };
  // On the loop thread nothing can close or reuse the io meanwhile, and a failed write may
  // close it at once (which takes the lock); elsewhere the lock keeps the io this
  // connection's while the bytes are handed over.
  if (hloop_in_loop_thread(st_->loop)) return checked_write();
  std::lock_guard lock(st_->mutex);
  return checked_write();
}

int HttpRawChannel::startRead() {
  if (st_->state.load() != detail::HttpHijackState::kAccepted) return -1;
  return detail::post_hijack_op(st_, detail::kHijackResume);
}

int HttpRawChannel::stopRead() {
  if (st_->state.load() != detail::HttpHijackState::kAccepted) return -1;
  return detail::post_hijack_op(st_, detail::kHijackPause);
}

int HttpRawChannel::close() {
  int current = st_->state.load();
  do {
    if (current == detail::HttpHijackState::kClosed) return -1;
  } while (!st_->state.compare_exchange_weak(current, detail::HttpHijackState::kClosed));
  return detail::post_hijack_op(st_, detail::kHijackClose);
}

int HttpUpgradeHandle::accept() {
  int expected = detail::HttpHijackState::kPending;
  if (!st_->state.compare_exchange_strong(expected, detail::HttpHijackState::kAccepted)) return -1;
  return detail::post_hijack_op(st_, detail::kHijackAccept);
}

}  // namespace hv
