// Streaming exchanges of the asynchronous HTTP client: the caller's operations (any thread)
// and the framing, writing and accounting of items on the client's loop thread.

#include "evlib/http_client_exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "evlib/async_http_client.h"

namespace hv {

namespace {

// The least room, 4 MiB, that writeItem leaves in the io's write buffer beyond what is already
// waiting and the item being written.
constexpr uint64_t kWriteHeadroom = 4u * 1024 * 1024;

// Folds ASCII letters only, independent of the locale. The sizes are compared first because
// std::equal takes its length from `a` alone and would run past a shorter `b`.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The result for an operation that was not accepted: both flags false, with the bytes queued at
// this moment.
HttpClientExchangeWriteResult refused(const HttpClientExchange::Impl& ex) {
  return {false, false, ex.queued_bytes.load()};
}

int family_of(const sockaddr_u* addr) {
  if (!addr) return 0;
  return addr->sa.sa_family == AF_INET6 ? 6 : addr->sa.sa_family == AF_INET ? 4 : 0;
}

}  // namespace

// Lowers the counter without letting it wrap: taking 30 from 10 leaves 0. A failed exchange
// reloads `current`, so the next try works from the value another thread has just stored.
void HttpClientExchange::Impl::subtract_queued(uint64_t n) {
  uint64_t current = queued_bytes.load();
  while (!queued_bytes.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
}

// The event carries the queue size as it is now, so callers subtract an item's bytes before
// reporting it.
void HttpClientExchange::Impl::report(int kind, uint64_t token, uint64_t bytes, int error) {
  if (!callbacks.on_write) return;
  callbacks.on_write(HttpClientExchangeWriteEvent{token, kind, bytes, queued_bytes.load(), error});
}

// ---------------------------------------------------------------------------------------------
// The caller's side

HttpClientExchange::Impl* AsyncHttpClient::ownedImpl(const HttpClientExchangePtr& exchange) const {
  // An exchange belongs to the client that opened it; for any other client this gives null, which
  // the public operations turn into a refusal.
  if (!exchange || !exchange->impl() || exchange->impl()->owner != this) return nullptr;
  return exchange->impl().get();
}

// Runs on the caller's thread: builds the exchange's state, then leaves connecting and sending to
// a task on the loop. Null without a loop or request, or when the request is not HTTP/1.x.
HttpClientExchangePtr AsyncHttpClient::openExchange(const HttpRequestPtr& req, HttpClientExchangeCallbacks callbacks,
                                                    const HttpClientExchangeOptions& options) {
  EventLoopPtr lp = loop();
  if (!lp || !lp->loop() || !req || req->http_major != 1) return nullptr;
  auto ex = std::make_shared<Impl>();
  ex->options = options;
  // A mark of 0 would make `queued < high_water_mark` false even for an empty queue; with 1, a
  // queue of 0 bytes still counts as having room.
  if (ex->options.high_water_mark == 0) ex->options.high_water_mark = 1;
  if (ex->options.keep_alive_delay_ms < 0) ex->options.keep_alive_delay_ms = 0;
  ex->callbacks = std::move(callbacks);
  ex->owner = this;
  ex->req = req;
  // Copied into fields of their own because the setters change them from other threads while the
  // loop reads them.
  ex->no_delay = ex->options.no_delay;
  ex->keep_alive = ex->options.keep_alive;
  ex->keep_alive_delay_ms = ex->options.keep_alive_delay_ms;
  // The body set on the request goes out as the first data item, framed like the rest.
  std::string body = std::move(req->body);
  // A moved-from string has no specified content, so it is emptied explicitly; the body must not
  // remain on the request as well as in the queue.
  req->body.clear();
  if (!body.empty()) {
    ex->queued_bytes = body.size();
    // Counted as queued like any write, so the later subtraction balances. The caller gave no
    // token for this item, hence token 0 and no write event.
    ex->pending.push_back(Impl::Item{HTTP_EXCHANGE_ITEM_DATA, 0, std::move(body), false});
  }
  // Retries and redirects would need the body a second time, but its pieces are given up as they
  // are written, so both are turned off.
  req->retry_count = 0;
  req->retry_delay = 0;
  req->set_flag(HttpRequest::kRedirect, false);
  auto exchange = std::make_shared<HttpClientExchange>(ex);
  auto task = std::make_shared<HttpClientTask>();
  task->req = req;
  task->cb = ex->callbacks.on_response;
  task->start_time = gethrtime_us();
  task->exchange = exchange;
  // The queued task holds the client weakly: it does not prolong the client's life and does
  // nothing once the client is gone.
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  lp->queueInLoop([weak, task] {
    if (auto self = weak.lock()) self->sendInLoop(task);
  });
  return exchange;
}

// Hands an accepted item over to the loop thread, where it joins the pending queue and is pumped
// at once.
void AsyncHttpClient::postItem(const std::shared_ptr<Impl>& ex, Impl::Item item) {
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  loop()->queueInLoop([weak, ex, item = std::move(item)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (ex->open) {
      ex->pending.push_back(std::move(item));
      self->pump(ex);
      return;
    }
    // The exchange closed between acceptance and this task. The bytes counted at acceptance are
    // taken back, and the caller still gets an event for its token.
    const uint64_t bytes = item.kind == HTTP_EXCHANGE_ITEM_DATA ? item.data.size() : 0;
    ex->subtract_queued(bytes);
    ex->report(item.kind, item.token, bytes, ERR_EXCHANGE_CLOSED);
  });
}

HttpClientExchangeWriteResult AsyncHttpClient::writeExchange(const HttpClientExchangePtr& exchange, uint64_t token,
                                                             const void* data, size_t len) {
  if (!exchange || !exchange->impl()) return {};
  if (!data && len > 0) return refused(*exchange->impl());
  // The bytes are copied here, so the caller may reuse its buffer as soon as the call returns.
  return writeExchange(exchange, token, std::string(static_cast<const char*>(data), len));
}

// The high-water mark is advice, not a limit: with a mark of 100 and 60 bytes queued, a write of
// 50 is still accepted and returns {true, false, 110}. A caller that sees false should wait for
// write events to report a smaller queue.
HttpClientExchangeWriteResult AsyncHttpClient::writeExchange(const HttpClientExchangePtr& exchange, uint64_t token,
                                                             hio_bytes data) {
  if (!exchange || !exchange->impl()) return {};
  const std::shared_ptr<Impl>& ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  if (!ownedImpl(exchange) || !ex->open || ex->aborted || ex->ended) return refused(*ex);
  // Added before posting, since the loop may write the item and subtract its bytes before this
  // call returns; the size must also be read before `data` is moved away.
  const uint64_t queued = ex->queued_bytes += data.size();
  // Posted under the lock, so items from several threads keep the order they were accepted in.
  postItem(ex, Impl::Item{HTTP_EXCHANGE_ITEM_DATA, token, std::move(data), true});
  return {true, queued < ex->options.high_water_mark, queued};
}

HttpClientExchangeWriteResult AsyncHttpClient::endExchange(const HttpClientExchangePtr& exchange, uint64_t token) {
  if (!exchange || !exchange->impl()) return {};
  const std::shared_ptr<Impl>& ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  if (!ownedImpl(exchange) || !ex->open || ex->aborted || ex->ended) return refused(*ex);
  // Set under the same lock that writes check, so no data item can be accepted behind the end, and
  // a second end is refused.
  ex->ended = true;
  const uint64_t queued = ex->queued_bytes.load();
  postItem(ex, Impl::Item{HTTP_EXCHANGE_ITEM_END, token, {}, true});
  return {true, queued < ex->options.high_water_mark, queued};
}

// Sends the request head without waiting for body data. If the head is already out when the item
// is pumped, its event comes at once with 0 bytes.
HttpClientExchangeWriteResult AsyncHttpClient::flushExchangeHeaders(const HttpClientExchangePtr& exchange,
                                                                    uint64_t token) {
  if (!exchange || !exchange->impl()) return {};
  const std::shared_ptr<Impl>& ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  if (!ownedImpl(exchange) || !ex->open || ex->aborted || ex->ended) return refused(*ex);
  const uint64_t queued = ex->queued_bytes.load();
  postItem(ex, Impl::Item{HTTP_EXCHANGE_ITEM_HEAD, token, {}, true});
  return {true, queued < ex->options.high_water_mark, queued};
}

// Takes effect in two steps: `aborted` stops further writes immediately, and the loop then closes
// the connection. A second abort returns false.
bool AsyncHttpClient::abortExchange(const HttpClientExchangePtr& exchange) {
  if (!exchange || !exchange->impl()) return false;
  std::shared_ptr<Impl> ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  if (!ownedImpl(exchange) || !ex->open || ex->aborted) return false;
  ex->aborted = true;
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  loop()->queueInLoop([weak, ex] {
    auto self = weak.lock();
    if (!self) return;
    ex->req->set_flag(HttpRequest::kCancel, true);
    std::shared_ptr<SocketChannel> channel = ex->channel.lock();
    if (channel && channel->isOpened()) {
      hio_close_threadsafe(channel->io());  // the close ends the exchange
    } else {
      // Without an open connection there is no close handler to end the exchange, so it is ended
      // directly and its waiting items are reported.
      self->closeExchange(ex, ERR_EXCHANGE_CLOSED);
    }
  });
  return true;
}

bool AsyncHttpClient::setExchangeKeepAlive(const HttpClientExchangePtr& exchange, bool enable, int delay_ms) {
  if (!exchange || !exchange->impl() || delay_ms < 0) return false;
  std::shared_ptr<Impl> ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  if (!ownedImpl(exchange) || !ex->open || ex->aborted) return false;
  // These are two separate stores, and the loop may read between them; the task queued below
  // applies the settings again after both are in place.
  ex->keep_alive = enable;
  ex->keep_alive_delay_ms = delay_ms;
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  loop()->queueInLoop([weak, ex] {
    if (auto self = weak.lock()) self->reapplyTcpSettings(ex);
  });
  return true;
}

bool AsyncHttpClient::setExchangeNoDelay(const HttpClientExchangePtr& exchange, bool enable) {
  if (!exchange || !exchange->impl()) return false;
  std::shared_ptr<Impl> ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  if (!ownedImpl(exchange) || !ex->open || ex->aborted) return false;
  ex->no_delay = enable;
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  loop()->queueInLoop([weak, ex] {
    if (auto self = weak.lock()) self->reapplyTcpSettings(ex);
  });
  return true;
}

// True means the pause was queued, not that reading has stopped: data may still be delivered until
// the loop runs the task.
bool AsyncHttpClient::pauseExchangeRead(const HttpClientExchangePtr& exchange) {
  if (!exchange || !exchange->impl()) return false;
  std::shared_ptr<Impl> ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  if (!ownedImpl(exchange) || !ex->open || ex->aborted) return false;
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  loop()->queueInLoop([weak, ex] {
    if (auto self = weak.lock()) self->setExchangeReading(ex, false);
  });
  return true;
}

bool AsyncHttpClient::resumeExchangeRead(const HttpClientExchangePtr& exchange) {
  if (!exchange || !exchange->impl()) return false;
  std::shared_ptr<Impl> ex = exchange->impl();
  std::lock_guard lock(ex->mutex);
  // Unlike pausing, this is still accepted after an abort, as long as the exchange is open.
  if (!ownedImpl(exchange) || !ex->open) return false;
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  loop()->queueInLoop([weak, ex] {
    if (auto self = weak.lock()) self->setExchangeReading(ex, true);
  });
  return true;
}

// ---------------------------------------------------------------------------------------------
// The loop's side

void AsyncHttpClient::setExchangeReading(const std::shared_ptr<Impl>& ex, bool reading) {
  {
    // Held for the check alone, so the channel calls below run without the exchange's lock.
    std::lock_guard lock(ex->mutex);
    if (!ex->open) return;
  }
  // The wanted state is already in force, so repeated pauses or resumes do not touch the channel.
  if (ex->read_paused == !reading) return;
  ex->read_paused = !reading;
  std::shared_ptr<SocketChannel> channel = ex->channel.lock();
  if (!channel || !channel->isOpened()) return;
  if (reading) {
    channel->startRead();
  } else {
    channel->stopRead();
  }
}

AsyncHttpClient::TcpSettings AsyncHttpClient::wantedTcpSettings(const Impl& ex) {
  return TcpSettings{ex.no_delay.load(), ex.keep_alive.load(), ex.keep_alive_delay_ms.load()};
}

// Sets the socket options the exchange wants, skipping the system calls when the connection is
// known to have them already; `force` sets them regardless. Returns 0 or the error of the first
// call that failed.
int AsyncHttpClient::applyTcpSettings(Impl& ex, int fd, bool force) {
  const TcpSettings wanted = wantedTcpSettings(ex);
  Connection* conn = findConnection(fd);
  if (!force && conn && conn->tcp == wanted) return 0;
  // Forgotten before the first change: if a call below fails halfway, the record does not claim
  // settings the socket may lack, and the next use applies them afresh.
  if (conn) conn->tcp.reset();
  int r = tcp_nodelay(fd, wanted.no_delay);
  if (r == 0) {
    // A delay of 0 with keep-alive on switches the option on and leaves the probe timing to the
    // system's defaults.
    if (wanted.keep_alive && wanted.keep_alive_delay_ms > 0) {
      r = tcp_keepalive(fd, true, wanted.keep_alive_delay_ms);
    } else {
      int value = wanted.keep_alive ? 1 : 0;
      r = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0 ? 0 : -errno;
    }
  }
  if (r == 0 && conn) conn->tcp = wanted;
  return r;
}

void AsyncHttpClient::reapplyTcpSettings(const std::shared_ptr<Impl>& ex) {
  std::shared_ptr<SocketChannel> channel = ex->channel.lock();
  if (!channel || !channel->isOpened()) return;
  if (const int err = applyTcpSettings(*ex, hio_fd(channel->io()), true); err != 0) {
    emitSocketEvent(*ex, 3, channel->io(), err);
    // Checked again because the socket callback just run may have closed the channel itself.
    if (channel->isOpened()) hio_close_threadsafe(channel->io());
  }
}

// Gives the connection's remembered local address, or the io's own while it is not connected. The
// returned pointer may point into the connection's record and should not be kept.
const sockaddr_u* AsyncHttpClient::localAddressOf(hio_t* io) {
  Connection* conn = findConnection(hio_fd(io));
  // Descriptors are reused, so finding a connection under this number is not enough; its channel
  // must hold this very io. Before the connect completes, the local address may still change and
  // is not remembered.
  if (!conn || conn->channel->io() != io || !conn->channel->isConnected()) return hio_localaddr(io);
  if (!conn->local) conn->local = *hio_localaddr(io);
  return &*conn->local;
}

void AsyncHttpClient::emitSocketEvent(Impl& ex, int type, hio_t* io, int error, const char* parse_error,
                                      const char* parse_reason) {
  // Types 0 to 2 are emitted at most once per exchange; higher types may repeat.
  if (type <= 2) {
    if (ex.emitted[type]) return;
    ex.emitted[type] = true;
  }
  if (!ex.callbacks.on_socket) return;
  HttpClientExchangeSocketEvent event;
  event.type = type;
  // Type 7 carries nothing but its type; `io` and the addresses keep their default values.
  if (type == 7) {
    ex.callbacks.on_socket(event);
    return;
  }
  event.io = io;
  event.reused = ex.reused;
  event.error = error;
  event.parse_error = parse_error;
  event.parse_reason = parse_reason;
  const sockaddr_u* local = nullptr;
  const sockaddr_u* remote = nullptr;
  if (io) {
    local = localAddressOf(io);
    remote = hio_peeraddr(io);
    event.local_address = sockaddr_ip(local);
    event.local_port = event.local_address.empty() ? 0 : sockaddr_port(local);
    event.remote_address = sockaddr_ip(remote);
    event.remote_port = event.remote_address.empty() ? 0 : sockaddr_port(remote);
  }
  // The remote address decides the family; the local one stands in when the remote is missing or
  // neither IPv4 nor IPv6, and 0 means neither is known.
  event.family = family_of(remote) != 0 ? family_of(remote) : family_of(local);
  ex.callbacks.on_socket(event);
}

// Binds an exchange to the connection carrying its task: prepares response and parser, hooks write
// completions, and pumps the items that were accepted while there was no connection.
void AsyncHttpClient::startExchange(int fd) {
  Connection* conn = findConnection(fd);
  if (!conn || !conn->ctx->task || !conn->ctx->task->exchange) return;
  HttpClientContext& ctx = *conn->ctx;
  std::shared_ptr<Impl> ex = ctx.task->exchange->impl();
  std::shared_ptr<SocketChannel> channel = conn->channel;
  bool aborted = false;
  {
    std::lock_guard lock(ex->mutex);
    aborted = ex->aborted;
  }
  // Closed outside the lock: the close runs the close handler here and now, and that ends the
  // exchange under the same lock.
  if (aborted) {
    hio_close_threadsafe(channel->io());
    return;
  }
  HttpRequest& req = *ctx.task->req;
  if (!ctx.resp) ctx.resp = newResponse(req);
  if (!ctx.parser) ctx.parser = HttpParser::New(HTTP_CLIENT, 1);
  ctx.parser->InitResponse(ctx.resp.get());
  ctx.parser->SubmitRequest(&req);  // only so that a HEAD response is read without a body
  ex->channel = channel;
  // Must be set before pump, which returns at once for an exchange that is not connected.
  ex->connected = true;
  // The channel can outlive the exchange in the pool, so its write handler must not keep the
  // exchange alive.
  std::weak_ptr<Impl> weak_ex = ex;
  channel->onwrite = [this, weak_ex](Buffer* buf) {
    Hold hold(this);
    if (auto held = weak_ex.lock()) {
      confirmWritten(held, buf->size());
      closeWhenBodyOut(held);
    }
  };
  channel->startRead();
  pump(ex);
}

// Turns pending items into bytes on the connection, in the order they were accepted, until the
// queue is empty or an item fails. A failure ends the whole exchange, because the body can no
// longer be completed as framed.
void AsyncHttpClient::pump(const std::shared_ptr<Impl>& ex) {
  if (!ex->connected || !ex->open) return;
  {
    std::lock_guard lock(ex->mutex);
    if (ex->aborted) return;
  }
  // The state is tested on every round, as a write or a callback in the round before may have
  // closed the exchange.
  while (ex->open && ex->connected && !ex->pending.empty()) {
    // Taken out of the queue before it is handled, so closeExchange does not report it a second
    // time among the pending items.
    Impl::Item item = std::move(ex->pending.front());
    ex->pending.pop_front();
    const uint64_t size = item.data.size();
    int code = 0;
    // Tells who reports the item if it fails: once writeItem has recorded it in `inflight`,
    // closeExchange does; until then it is up to this function.
    bool in_flight = false;
    switch (item.kind) {
      case HTTP_EXCHANGE_ITEM_HEAD:
        if (ex->head_sent) {
          if (item.report) ex->report(HTTP_EXCHANGE_ITEM_HEAD, item.token, 0, 0);
        } else {
          code = sendHead(ex, true, item.token, item.report);
          // sendHead sets `head_sent` just before it records the item, so false here means that a
          // check failed and nothing was recorded.
          in_flight = ex->head_sent;
        }
        break;
      case HTTP_EXCHANGE_ITEM_DATA:
        if (!ex->head_sent && (code = sendHead(ex, true, 0, false)) != 0) break;
        // Written as a subtraction so it cannot overflow; `body_written` stays at or below
        // `content_length`. With 10 declared and 8 written, an item of 3 exceeds the 2 left and
        // fails, while one of 2 completes the body.
        if (ex->fixed_length && ex->content_length - ex->body_written < size) {
          code = ERR_BODY_OVER_LENGTH;
          break;
        }
        ex->body_written += size;
        // A body of the declared length is the whole request on the wire: an end that comes
        // later adds nothing, and the connection may serve another request once answered.
        if (ex->fixed_length && ex->body_written == ex->content_length) ex->end_sent = true;
        // Nothing is written for an empty item: in chunked framing a chunk of size 0 would end the
        // body.
        if (size == 0) {
          if (item.report) ex->report(HTTP_EXCHANGE_ITEM_DATA, item.token, 0, 0);
          break;
        }
        {
          hio_bytes wire;
          if (ex->chunked) {
            http_append_chunk(wire.owned, item.data.data(), static_cast<size_t>(size));
          } else {
            wire = std::move(item.data);
          }
          in_flight = true;
          // The caller's byte count goes along separately from the wire bytes: "hello" takes 10
          // bytes as a chunk, but counts as 5 in the queue and in the event.
          code = writeItem(ex, HTTP_EXCHANGE_ITEM_DATA, item.token, size, std::move(wire), item.report);
        }
        break;
      case HTTP_EXCHANGE_ITEM_END:
        // If the head is still unsent, no data item came before the end. `body_expected` is then
        // false, and the request goes out without a chunked header.
        if (!ex->head_sent && (code = sendHead(ex, ex->body_written > 0, 0, false)) != 0) break;
        // With 10 bytes declared and 8 written, the server would go on waiting for the last 2, so
        // the exchange fails instead.
        if (ex->fixed_length && ex->body_written != ex->content_length) {
          code = ERR_BODY_UNDER_LENGTH;
          break;
        }
        ex->end_sent = true;
        in_flight = true;
        // Outside chunked framing the end has no bytes of its own; the item is still recorded, so
        // its event follows those of the data before it.
        code = writeItem(ex, HTTP_EXCHANGE_ITEM_END, item.token, 0, ex->chunked ? "0\r\n\r\n" : "", item.report);
        break;
      default:
        break;
    }
    if (code == 0) continue;
    if (!in_flight) {
      const uint64_t bytes = item.kind == HTTP_EXCHANGE_ITEM_DATA ? size : 0;
      ex->subtract_queued(bytes);
      if (item.report) ex->report(item.kind, item.token, bytes, code);
    }
    // Fetched first, because closeExchange lets go of the channel. The exchange is closed before
    // the connection so that its items are reported with `code`; when the connection's close
    // handler then tries to end it, it finds it closed already.
    std::shared_ptr<SocketChannel> channel = ex->channel.lock();
    closeExchange(ex, code);
    if (channel && channel->isOpened()) hio_close_threadsafe(channel->io());
    return;
  }
  // An end without bytes causes no write completion, so the check made in the write handler has to
  // be made here too.
  closeWhenBodyOut(ex);
}

void AsyncHttpClient::closeWhenBodyOut(const std::shared_ptr<Impl>& ex) {
  // Waits until the exchange is answered, its end is sent, and no written item is still
  // unconfirmed.
  if (!ex->answered || !ex->open || !ex->end_sent || !ex->inflight.empty()) return;
  {
    // The caller's end too: a body of the declared length may be out before it comes.
    std::lock_guard lock(ex->mutex);
    if (!ex->ended) return;
  }
  // An orderly close after the last byte: its handler ends the exchange with the response.
  std::shared_ptr<SocketChannel> channel = ex->channel.lock();
  if (channel && channel->isOpened()) channel->close();
}

// Methods that carry no body by default send one, when a script writes it anyway, without
// framing rather than chunked, as Node does.
static bool frames_body_by_default(int method) {
  switch (method) {
    case HTTP_GET_METHOD:
    case HTTP_HEAD_METHOD:
    case HTTP_DELETE_METHOD:
    case HTTP_OPTIONS_METHOD:
    case HTTP_TRACE_METHOD:
    case HTTP_CONNECT_METHOD:
      return false;
    default:
      return true;
  }
}

// Settles the body framing from the request's headers, then writes request line and headers as one
// item. The checks come before anything is recorded or written, so an error returned by them
// leaves `head_sent` false.
int AsyncHttpClient::sendHead(const std::shared_ptr<Impl>& ex, bool body_expected, uint64_t token, bool report) {
  if (ex->head_sent) {
    if (report) ex->report(HTTP_EXCHANGE_ITEM_HEAD, token, 0, 0);
    return 0;
  }
  HttpRequest& req = *ex->req;
  if (req.http_major != 1) return ERR_INVALID_PROTOCOL;
  auto te = req.headers.find("Transfer-Encoding");
  auto cl = req.headers.find("Content-Length");
  // The two headers describe the body's length in conflicting ways, so a request with both is
  // refused rather than one being preferred.
  if (te != req.headers.end() && cl != req.headers.end()) return ERR_INVALID_PARAM_CONTENT;
  if (te != req.headers.end()) {
    // "Chunked" passes in any letter case; a list such as "gzip, chunked" does not, as the only
    // coding produced here is the chunked one.
    if (!iequals(te->second, "chunked")) return ERR_INVALID_PROTOCOL;
    ex->chunked = true;
  } else if (cl != req.headers.end()) {
    const std::string& value = cl->second;
    if (value.empty() || value[0] == '-') return ERR_INVALID_PARAM_CONTENT;
    const std::optional<uint64_t> length = http_content_length_value(value);
    if (!length) return ERR_INVALID_CONTENT_LENGTH;
    ex->fixed_length = true;
    ex->content_length = *length;
  } else if (body_expected && frames_body_by_default(req.method)) {
    // Put on the request itself, so that the header dump below includes it.
    req.SetHeader("Transfer-Encoding", "chunked");
    ex->chunked = true;
  }
  std::string head = req.Method();
  head += ' ';
  // A proxy needs the full URL to know the target; an origin server gets just the path.
  std::string target = req.proxy() ? req.url : req.FullPath();
  // A CONNECT names its tunnel's end as host:port; the slash the URL form needs in front of
  // it is no part of it.
  if (req.method == HTTP_CONNECT_METHOD && target.size() > 1 && target.front() == '/' &&
      target.find('/', 1) == std::string::npos && target.find(':') != std::string::npos) {
    // "/example.com:443" becomes "example.com:443". A target with a second slash or without a
    // colon is left as it is.
    target.erase(0, 1);
  }
  head += target;
  char version[32];
  std::snprintf(version, sizeof version, " HTTP/%d.%d\r\n", req.http_major, req.http_minor);
  head += version;
  // Header names and values follow the message rules: names that could break the head are
  // left out and line breaks inside values are escaped.
  req.DumpHeaders(head, true);
  head += "\r\n";
  ex->head_sent = true;
  // The head counts as 0 bytes: `queued_bytes` measures body data only.
  return writeItem(ex, HTTP_EXCHANGE_ITEM_HEAD, token, 0, std::move(head), report);
}

int AsyncHttpClient::writeItem(const std::shared_ptr<Impl>& ex, int kind, uint64_t token, uint64_t bytes,
                               hio_bytes wire, bool report) {
  // Recorded before the write, because the completion may arrive while the write call is still
  // running and must find its item. On failure the record stays, and closeExchange reports it.
  ex->inflight.push_back(Impl::InFlight{kind, token, bytes, wire.size(), report});
  std::shared_ptr<SocketChannel> channel = ex->channel.lock();
  if (!channel || !channel->isOpened() || !ex->connected) return ERR_EXCHANGE_CLOSED;
  if (wire.empty()) {
    // No completion will come for an empty write. The item is confirmed now if it is first in
    // line; otherwise it leaves together with the item in front of it.
    confirmWritten(ex, 0);
    return 0;
  }
  hio_t* io = channel->io();
  // The buffer bound must never cut a body off: it grows with what this exchange writes.
  const uint64_t limit = hio_write_bufsize(io) + wire.size() + std::max(ex->options.high_water_mark, kWriteHeadroom);
  // With 1 MiB waiting, an item of 64 KiB and a mark below 4 MiB, the bound becomes 5 MiB and 64
  // KiB. It is capped at the largest 32-bit value.
  hio_set_max_write_bufsize(io, static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max())));
  if (channel->write(std::move(wire)) < 0) {
    const int error = channel->error();
    // A failed write must not return 0, which pump would take for success.
    return error != 0 ? error : ERR_WRITE_FAILED;
  }
  return 0;
}

// A completed write confirms the oldest item still unconfirmed. Each write of an item gives
// exactly one completion, whether it went out at once or after waiting in the io's queue (whose
// report counts only the queued remainder), so completions are matched to items one by one.
void AsyncHttpClient::confirmWritten(const std::shared_ptr<Impl>& ex, size_t bytes) {
  // The count itself is not compared with the item's size; being above 0, it just marks one
  // completed write.
  if (bytes > 0) {
    for (Impl::InFlight& item : ex->inflight) {
      if (item.unconfirmed == 0) continue;
      item.unconfirmed = 0;
      break;
    }
  }
  // Items leave from the front only, so events keep the order of the writes. With two data items
  // and an empty end in flight, the first completion reports the first item, and the second
  // reports the other item and the end.
  while (!ex->inflight.empty() && ex->inflight.front().unconfirmed == 0) {
    const Impl::InFlight done = ex->inflight.front();
    ex->inflight.pop_front();
    ex->subtract_queued(done.bytes);
    if (done.report) ex->report(done.kind, done.token, done.bytes, 0);
  }
}

// Ends the exchange once; later calls return at the check. What is left in both queues is reported
// as failed, and the connection itself is not closed here.
void AsyncHttpClient::closeExchange(const std::shared_ptr<Impl>& ex, int code) {
  {
    std::lock_guard lock(ex->mutex);
    if (!ex->open) return;
    // Changed under the lock that writes hold while posting: a write is either refused from here
    // on, or its task finds the exchange closed and reports that.
    ex->open = false;
  }
  ex->connected = false;
  if (ex->read_paused) {
    // The connection outlives the exchange (pooled): it reads again, so an idle close is seen.
    ex->read_paused = false;
    std::shared_ptr<SocketChannel> channel = ex->channel.lock();
    if (channel && channel->isOpened()) channel->startRead();
  }
  // Even when the exchange ended normally, an item still waiting was not sent in full, so its
  // event must not carry 0, which means success.
  const int error = code == 0 ? ERR_EXCHANGE_CLOSED : code;
  // Moved into locals first, so a callback that comes back into the exchange sees empty queues and
  // cannot disturb the loops below.
  std::deque<Impl::InFlight> inflight = std::move(ex->inflight);
  std::deque<Impl::Item> pending = std::move(ex->pending);
  ex->inflight.clear();
  ex->pending.clear();
  // The connection may go on to serve other requests, so operations arriving late for this
  // exchange must not reach it.
  ex->channel.reset();
  // Items already handed to the connection come first, then those still waiting, which keeps the
  // order of acceptance.
  for (const Impl::InFlight& item : inflight) {
    ex->subtract_queued(item.bytes);
    if (item.report) ex->report(item.kind, item.token, item.bytes, error);
  }
  for (const Impl::Item& item : pending) {
    const uint64_t bytes = item.kind == HTTP_EXCHANGE_ITEM_DATA ? item.data.size() : 0;
    ex->subtract_queued(bytes);
    if (item.report) ex->report(item.kind, item.token, bytes, error);
  }
}

}  // namespace hv
