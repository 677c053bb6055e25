#include "evlib/async_http_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "evlib/hlog.h"

namespace hv {

namespace {

constexpr size_t kLargePiece = 4u * 1024 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool has_scheme(std::string_view url) {
  const size_t sep = url.find("://");
  return sep != std::string_view::npos && sep > 0 && url.find_first_of("/?#") > sep;
}

uint64_t elapsed_ms(const HttpClientTask& task) { return (gethrtime_us() - task.start_time) / 1000; }

// The time-out counts from the hand-over, so time spent queued or resolving counts too.
bool start_timed_out(const HttpClientTask& task) {
  return task.req->timeout > 0 && elapsed_ms(task) >= static_cast<uint64_t>(task.req->timeout) * 1000;
}

bool exchange_aborted(const HttpClientTask& task) {
  if (!task.exchange) return false;
  HttpClientExchange::Impl& ex = *task.exchange->impl();
  std::lock_guard lock(ex.mutex);
  return ex.aborted;
}

// The request line must stay three words on one line: a blank or a line break in the method
// or target would let whoever chose the path write a request of their own.
bool request_line_safe(const HttpRequest& req) {
  auto unsafe = [](std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; };
  return !unsafe(req.Method()) && !unsafe(req.proxy() ? req.url : req.FullPath());
}

// Parses the URL into the request's fields; a request through a proxy keeps the proxy as the
// place to connect to.
void parse_request_url(HttpRequest& req) {
  if (!req.proxy()) {
    req.ParseUrl();
    return;
  }
  const std::string host = req.host;
  const int port = req.port;
  req.ParseUrl();
  req.host = host;
  req.port = port;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The request's URL in absolute form ("scheme://host:port/path?query").
std::string absolute_url(const HttpRequest& req) {
  if (has_scheme(req.url)) return req.url;
  return req.scheme + "://" + bracketed(req.host) + ":" + std::to_string(req.port) +
         (req.url.empty() ? std::string("/") : req.url);
}

// "Location" resolved against the URL it came from (absolute, scheme-relative,
// absolute-path, query-only and path-relative forms).
std::string resolve_location(const std::string& base, const std::string& location) {
  if (has_scheme(location)) return location;
  const size_t sep = base.find("://");
  const std::string scheme = base.substr(0, sep);
  if (location.compare(0, 2, "//") == 0) return scheme + ":" + location;
  const size_t path_at = base.find_first_of("/?#", sep + 3);
  const std::string origin = base.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "/" : base.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (location.empty()) return origin + path;
  if (location[0] == '/') return origin + location;
  if (location[0] == '?') return origin + path + location;
  if (location[0] == '#') return origin + path;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
};

Origin origin_of(const std::string& url) {
  HttpRequest tmp;
  tmp.url = url;
  tmp.ParseUrl();
  return {tmp.scheme, tmp.host, tmp.port};
}

bool same_origin(const Origin& a, const Origin& b) {
  return iequals(a.scheme, b.scheme) && iequals(a.host, b.host) && a.port == b.port;
}

bool is_https_url(const std::string& url) { return url.compare(0, 8, "https://") == 0; }

// The address of a literal, of the any-address for an empty host, else through the system
// resolver (only requests with a negative port get here with a name).
int sync_address(sockaddr_u* addr, const std::string& host, int port) {
  if (host.empty()) return sockaddr_set_ipport(addr, "0.0.0.0", port);
  if (sockaddr_set_ipport(addr, host.c_str(), port) == 0) return 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return -1;
  std::memcpy(addr, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof *addr));
  freeaddrinfo(found);
  sockaddr_set_port(addr, port);
  return 0;
}

// The TLS server name of a plain request: its host unless that is a literal address.
std::string default_server_name(const HttpRequest& req) { return is_ipaddr(req.host.c_str()) ? "" : req.host; }

// Closes at once, without waiting for queued bytes (time-outs, aborts and failures).
void close_now(SocketChannel& channel) {
  if (channel.isOpened()) hio_close_threadsafe(channel.io());
}

// Bytes the peer sent before the connection failed (an answer to a request whose body it would
// not take, say) can still wait in the socket: they are read while the descriptor is still
// ours, so that an answer that arrived is delivered rather than lost with the failure. Plain
// TCP only (a TLS record would need its session), up to what one receive buffer holds.
void feed_arrived_bytes(hio_t* io, HttpParser& parser) {
  if (!io || hio_get_ssl(io)) return;
  char buf[16384];
  for (int i = 0; i < 256 && !parser.IsComplete(); ++i) {
    const ssize_t n = ::recv(hio_fd(io), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0 || parser.FeedRecvData(buf, static_cast<size_t>(n)) < 0) return;
  }
}

// The caller's parser-event hook travels with the request and is lent to each response;
// a retry or redirect gives it back.
void return_http_cb(HttpRequest& req, HttpResponse* resp) {
  if (resp && resp->http_cb && !req.http_cb) req.http_cb = std::move(resp->http_cb);
}

}  // namespace

std::string http_client_log_url(const std::string& url) {
  HttpRequest tmp;
  tmp.url = url;
  tmp.ParseUrl();
  return tmp.scheme + "://" + bracketed(tmp.host) + ":" + std::to_string(tmp.port) + tmp.path;
}

// ---------------------------------------------------------------------------------------------
// Connection context

void HttpClientContext::cancelTimer() {
  if (timer_id == INVALID_TIMER_ID) return;
  killTimer(timer_id);
  timer_id = INVALID_TIMER_ID;
}

void HttpClientContext::cancelTask() {
  cancelTimer();
  task.reset();
}

void HttpClientContext::callback() {
  cancelTimer();
  HttpClientTaskPtr done = std::move(task);
  task.reset();
  if (done && done->cb) {
    HttpResponseCallback cb = std::move(done->cb);
    done->cb = nullptr;
    cb(resp);
  }
}

void HttpClientContext::successCallback() {
  callback();
  resp.reset();
}

void HttpClientContext::errorCallback() {
  resp.reset();
  callback();
}

// ---------------------------------------------------------------------------------------------
// Client

HttpResponsePtr AsyncHttpClient::newResponse(HttpRequest& req) {
  auto resp = std::make_shared<HttpResponse>();
  if (req.http_cb) resp->http_cb = std::move(req.http_cb);
  req.http_cb = nullptr;
  return resp;
}

AsyncHttpClient::AsyncHttpClient() : EventLoopThread(nullptr) { EventLoopThread::start(true); }

AsyncHttpClient::~AsyncHttpClient() {
  stopLoop();
  for (auto& [fd, conn] : channels_) {
    conn.ctx->cancelTimer();
    conn.channel->onclose = nullptr;
    conn.channel->onread = nullptr;
    conn.channel->onwrite = nullptr;
    conn.channel->onconnect = nullptr;
  }
  idle_close_cb = nullptr;
  conn_pools_.clear();
  channels_.clear();
}

void AsyncHttpClient::stopLoop() {
  const int s = EventLoopThread::status();
  // Joins unless this runs on the loop thread; connections still open close as the loop ends
  // and their close handling runs before we go on.
  if (s >= Status::kStarting && s <= Status::kRunning) EventLoopThread::stop(true);
}

int AsyncHttpClient::send(const HttpRequestPtr& req, HttpResponseCallback resp_cb) {
  EventLoopPtr lp = loop();
  if (!req || !lp || !lp->loop()) return -1;
  auto task = std::make_shared<HttpClientTask>();
  task->req = req;
  task->cb = std::move(resp_cb);
  task->start_time = gethrtime_us();
  if (req->retry_count > 0 && req->retry_delay > 0) {
    // Unsigned on purpose: a zero quotient (no time-out) wraps and caps nothing.
    const uint32_t cap = static_cast<uint32_t>(req->timeout) * 1000u / static_cast<uint32_t>(req->retry_delay) - 1u;
    if (static_cast<uint32_t>(req->retry_count) > cap) req->retry_count = static_cast<int>(cap);
  }
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  lp->queueInLoop([weak, task] {
    if (auto self = weak.lock()) self->sendInLoop(task);
  });
  return 0;
}

void AsyncHttpClient::sendInLoop(const HttpClientTaskPtr& task) {
  const int ret = doTask(task);
  if (ret != 0) failStart(task, ret);
}

void AsyncHttpClient::failStart(const HttpClientTaskPtr& task, int code) {
  if (task->exchange) closeExchange(task->exchange->impl(), code);
  if (task->cb) {
    HttpResponseCallback cb = std::move(task->cb);
    task->cb = nullptr;
    cb(nullptr);
  }
}

int AsyncHttpClient::doTask(const HttpClientTaskPtr& task) {
  if (!task->req || task->req->cancel() || exchange_aborted(*task)) return -1;
  HttpRequest& req = *task->req;
  if (start_timed_out(*task)) {
    hlogw("%s queueInLoop timeout!", http_client_log_url(req.url).c_str());
    return -10;
  }
  parse_request_url(req);
  if (req.http_major != 1) {
    hloge("HTTP/%d is not supported: %s", req.http_major, http_client_log_url(req.url).c_str());
    return -1;
  }
  if (!request_line_safe(req)) {
    hloge("request refused: its method or path holds a blank or a line break");
    return -1;
  }
  if (req.proxy() && req.IsHttps()) {
    // A proxy here is spoken to in the clear: an HTTPS request must never go that way.
    hloge("request refused: %s would go through a proxy in clear text", http_client_log_url(req.url).c_str());
    return -1;
  }
  std::string connect_host = req.host;
  int family = 0;
  if (task->exchange) {
    const HttpClientExchangeOptions& opt = task->exchange->impl()->options;
    if (!opt.set_host) req.DelHeader("Host");
    if (opt.family != 0 && opt.family != 4 && opt.family != 6) return -21;
    family = opt.family;
    if (!opt.connect_host.empty()) connect_host = opt.connect_host;
  }
  const int port = req.port;
  if (port < 0 || connect_host.empty() || is_ipaddr(connect_host.c_str())) {
    sockaddr_u addr{};
    if (sync_address(&addr, connect_host, port) != 0) {
      hloge("unknown host %s", connect_host.c_str());
      return -20;
    }
    return doTaskWithAddr(task, &addr);
  }
  hdns_options options;
  options.family_mask = family == 4 ? 1 : family == 6 ? 2 : 3;
  options.timeout_ms = req.connect_timeout > 0 ? req.connect_timeout * 1000 : 5000;
  options.retries = 2;
  options.use_cache = 1;
  options.server = nullptr;
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  const uint64_t query = loop()->resolveDns(
      connect_host.c_str(),
      [weak, task, port](int status, int count, const sockaddr_u* addrs) {
        if (auto self = weak.lock()) self->onResolved(task, port, status, count, addrs);
      },
      &options);
  if (query == 0) {
    hloge("hdns_resolve failed for host %s", connect_host.c_str());
    return -20;
  }
  return 0;
}

void AsyncHttpClient::onResolved(const HttpClientTaskPtr& task, int port, int status, int count,
                                 const sockaddr_u* addrs) {
  if (status != 0 || count <= 0) {
    hloge("resolve host %s failed, status=%d", task->req->host.c_str(), status);
    failStart(task, ERR_RESOLVE);
    return;
  }
  sockaddr_u addr = addrs[0];
  sockaddr_set_port(&addr, port);
  const int ret = doTaskWithAddr(task, &addr);
  if (ret != 0) failStart(task, ret);
}

std::string AsyncHttpClient::poolKey(const HttpClientTask& task, const sockaddr_u* addr) const {
  const HttpRequest& req = *task.req;
  std::string key = req.IsHttps() ? "https|" : "http|";
  key += sockaddr_str(addr);
  if (task.exchange) {
    const HttpClientExchangeOptions& opt = task.exchange->impl()->options;
    char ctx[32];
    std::snprintf(ctx, sizeof ctx, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(opt.ssl_ctx)));
    key += "|ctx=";
    key += ctx;
    key += "|sni=" + opt.sni_host;
    key += "|family=" + std::to_string(opt.family);
    key += "|local=" + opt.local_host + ":" + std::to_string(opt.local_port);
  } else if (req.IsHttps() && !req.proxy()) {
    // A connection verified for one name must not serve another name on the same address.
    key += "|sni=" + default_server_name(req);
  }
  return key;
}

AsyncHttpClient::Connection* AsyncHttpClient::findConnection(int fd) {
  auto it = channels_.find(fd);
  return it == channels_.end() ? nullptr : &it->second;
}

int AsyncHttpClient::newConnection(const HttpClientTask& task, const sockaddr_u* addr, const std::string& key) {
  hio_t* io = hio_create_socket(hloop(), addr->sa.sa_family, HIO_TYPE_TCP);
  if (!io) {
    std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
    return -30;
  }
  const int fd = hio_fd(io);
  auto fail = [io](int code) {
    hio_close(io);
    return code;
  };
  Impl* ex = task.exchange ? task.exchange->impl().get() : nullptr;
  if (ex && (!ex->options.local_host.empty() || ex->options.local_port != 0)) {
    const bool v6 = addr->sa.sa_family == AF_INET6;
    const std::string local_host = ex->options.local_host.empty() ? (v6 ? "::" : "0.0.0.0") : ex->options.local_host;
    sockaddr_u local{};
    if (sockaddr_set_ipport(&local, local_host.c_str(), ex->options.local_port) != 0 ||
        local.sa.sa_family != addr->sa.sa_family) {
      return fail(-31);
    }
    if (::bind(fd, &local.sa, sockaddr_len(&local)) != 0) return fail(errno != 0 ? -errno : -32);
  }
  if (ex) {
    if (const int r = applyTcpSettings(*ex, fd, true); r != 0) return fail(r);
  }
  hio_set_peeraddr(io, addr);
  Connection& conn = channels_[fd];
  conn.channel = std::make_shared<SocketChannel>(io);
  conn.ctx = std::make_unique<HttpClientContext>();
  conn.tcp = ex ? std::optional<TcpSettings>(wantedTcpSettings(*ex)) : std::nullopt;
  conn.local.reset();
  conn.ctx->key = key;
  installHandlers(fd);
  const HttpRequest& req = *task.req;
  if (req.IsHttps() && !req.proxy()) {
    hio_enable_ssl(io);
    if (ex && ex->options.ssl_ctx) hio_set_ssl_ctx(io, ex->options.ssl_ctx);
    const std::string name = ex && !ex->options.sni_host.empty() ? ex->options.sni_host : default_server_name(req);
    if (!name.empty()) hio_set_hostname(io, name.c_str());
  }
  return fd;
}

void AsyncHttpClient::installHandlers(int fd) {
  SocketChannel& channel = *channels_[fd].channel;
  channel.onconnect = [this, fd] {
    Hold hold(this);
    onConnect(fd);
  };
  channel.onread = [this, fd](Buffer* buf) {
    Hold hold(this);
    onRead(fd, buf->data(), buf->size());
  };
  channel.onclose = [this, fd] {
    Hold hold(this);
    onClose(fd);
  };
}

int AsyncHttpClient::doTaskWithAddr(const HttpClientTaskPtr& task, const sockaddr_u* addr) {
  HttpRequest& req = *task->req;
  if (req.cancel() || exchange_aborted(*task)) return -1;
  if (start_timed_out(*task)) {
    hlogw("%s queueInLoop timeout!", http_client_log_url(req.url).c_str());
    return -10;
  }
  std::shared_ptr<Impl> ex = task->exchange ? task->exchange->impl() : nullptr;
  if (ex && ((ex->options.family == 4 && addr->sa.sa_family != AF_INET) ||
             (ex->options.family == 6 && addr->sa.sa_family != AF_INET6))) {
    return -21;
  }
  const std::string key = poolKey(*task, addr);
  int fd = -1;
  bool reused = false;
  if (auto pool = conn_pools_.find(key); pool != conn_pools_.end()) {
    while (!pool->second.empty() && fd < 0) {
      const int candidate = pool->second.front();
      pool->second.pop_front();
      Connection* conn = findConnection(candidate);
      if (conn && conn->channel->isConnected() && !conn->ctx->task) {
        fd = candidate;
        reused = true;
      }
    }
    if (pool->second.empty()) conn_pools_.erase(pool);
  }
  if (fd < 0) {
    fd = newConnection(*task, addr, key);
    if (fd < 0) return fd;
  }
  Connection* conn = findConnection(fd);
  std::shared_ptr<SocketChannel> channel = conn->channel;
  if (ex) {
    ex->channel = channel;
    ex->reused = reused;
    if (const int err = applyTcpSettings(*ex, fd); err != 0) {
      emitSocketEvent(*ex, 3, channel->io(), err);
      close_now(*channel);
      removeConnection(fd);
      return err;
    }
  }
  conn->ctx->task = task;
  conn->ctx->key = key;
  armTimeout(fd, *task);
  if (ex) emitSocketEvent(*ex, 0, channel->io(), 0);
  if (channel->isConnected()) {
    if (ex) {
      emitSocketEvent(*ex, 1, channel->io(), 0);
      startExchange(fd);
    } else {
      sendRequest(fd);
    }
  } else {
    channel->startConnect(req.connect_timeout > 0 ? req.connect_timeout * 1000 : 0);
  }
  return 0;
}

void AsyncHttpClient::armTimeout(int fd, const HttpClientTask& task) {
  if (task.req->timeout <= 0) return;
  const int64_t left = static_cast<int64_t>(task.req->timeout) * 1000 - static_cast<int64_t>(elapsed_ms(task));
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  HttpClientContext& ctx = *channels_[fd].ctx;
  ctx.timer_id = loop()->setTimeout(static_cast<int>(std::max<int64_t>(left, 0)), [weak, fd](TimerID id) {
    auto self = weak.lock();
    if (!self) return;
    Connection* conn = self->findConnection(fd);
    if (!conn || conn->ctx->timer_id != id) return;
    conn->ctx->timer_id = INVALID_TIMER_ID;
    if (conn->ctx->task) hlogw("%s timeout!", http_client_log_url(conn->ctx->task->req->url).c_str());
    std::shared_ptr<SocketChannel> channel = conn->channel;
    close_now(*channel);
  });
}

void AsyncHttpClient::onConnect(int fd) {
  Connection* conn = findConnection(fd);
  if (!conn || !conn->ctx->task) return;
  if (conn->ctx->task->exchange) {
    emitSocketEvent(*conn->ctx->task->exchange->impl(), 1, conn->channel->io(), 0);
    startExchange(fd);
  } else {
    sendRequest(fd);
  }
}

void AsyncHttpClient::sendRequest(int fd) {
  Connection* conn = findConnection(fd);
  if (!conn || !conn->ctx->task) return;
  HttpClientContext& ctx = *conn->ctx;
  HttpRequestPtr req = ctx.task->req;
  if (!ctx.resp) ctx.resp = newResponse(*req);
  if (!ctx.parser) ctx.parser = HttpParser::New(HTTP_CLIENT, req->http_major);
  std::shared_ptr<HttpParser> parser = ctx.parser;
  parser->InitResponse(ctx.resp.get());
  parser->SubmitRequest(req.get());
  // A failed write closes the connection at once, context and all: from here on only the
  // locals are used.
  std::shared_ptr<SocketChannel> channel = conn->channel;
  const char* data = nullptr;
  size_t len = 0;
  while (parser->GetSendData(&data, &len) > 0) {
    if (req->cancel()) {
      close_now(*channel);
      return;
    }
    if (!channel->isOpened()) return;
    if (len > kLargePiece) hio_set_max_write_bufsize(channel->io(), std::max(len, HIO_DEFAULT_MAX_WRITE_BUFSIZE));
    channel->write(data, len);
  }
  channel->startRead();
}

void AsyncHttpClient::onRead(int fd, const void* data, size_t len) {
  Connection* conn = findConnection(fd);
  if (!conn || !conn->ctx->task) return;
  HttpClientContext& ctx = *conn->ctx;
  HttpClientTaskPtr task = ctx.task;
  std::shared_ptr<SocketChannel> channel = conn->channel;
  if (task->req->cancel()) {
    close_now(*channel);
    return;
  }
  std::shared_ptr<HttpParser> parser = ctx.parser;
  if (!parser || !ctx.resp) return;
  // What a peer sends after its answer, while the body still goes out, answers nothing.
  if (task->exchange && task->exchange->impl()->answered) return;
  const char* bytes = static_cast<const char*>(data);
  for (;;) {
    const int n = parser->FeedRecvData(bytes, len);
    const bool interim = n >= 0 && parser->IsComplete() && ctx.resp->status_code >= 100 &&
                         ctx.resp->status_code < 200 && ctx.resp->status_code != 101;
    if (interim) {
      // An interim response (100 Continue, 103 Early Hints) comes before the final one of the
      // same request: parse on into a fresh response that keeps the state hook.
      auto next = std::make_shared<HttpResponse>();
      next->http_cb = std::move(ctx.resp->http_cb);
      ctx.resp = next;
      parser->InitResponse(ctx.resp.get());
      bytes += n;
      len -= static_cast<size_t>(n);
      if (len == 0) return;
      continue;
    }
    // After a 101 the connection speaks another protocol: what came behind the head is no
    // HTTP, and is left unread.
    const bool switched = n >= 0 && parser->SwitchedProtocols();
    if (n < 0 || (static_cast<size_t>(n) < len && !switched) || parser->GetState() == HP_ERROR) {
      if (task->exchange) {
        const char* code = parser->ErrorCode();
        emitSocketEvent(*task->exchange->impl(), 6, channel->io(), 0, code ? code : "HPE_INVALID_HTTP_MESSAGE",
                        parser->StrError(parser->GetError()));
        closeExchange(task->exchange->impl(), ERR_PARSE);
      }
      ctx.errorCallback();
      close_now(*channel);
      return;
    }
    break;
  }
  if (!parser->IsComplete()) {
    // What this read parsed goes to the exchange's owner as one piece.
    if (task->exchange) emitSocketEvent(*task->exchange->impl(), 7, nullptr, 0);
    return;
  }
  // A connection that switched to the protocol its 101 named is no HTTP connection any more.
  bool keep_alive = task->req->IsKeepAlive() && ctx.resp->IsKeepAlive() && !parser->IsUpgrade();
  if (task->exchange) {
    std::shared_ptr<Impl> ex = task->exchange->impl();
    const bool body_out = ex->end_sent && ex->inflight.empty();
    if (!body_out && !parser->IsUpgrade()) {
      // Answered before the body went out: the peer may still take the rest, so it goes on
      // until it is out or the connection fails, and the exchange ends with the connection.
      ex->answered = true;
      // The peer's end then ends only its side: the body goes on until a write fails.
      hio_set_allow_half_open(channel->io(), true);
      return;
    }
    keep_alive = keep_alive && body_out;
    closeExchange(ex, 0);
    ctx.successCallback();
  } else if (!followRedirect(*conn)) {
    ctx.successCallback();
  }
  channel->onwrite = nullptr;
  if (keep_alive && channel->isConnected()) {
    conn_pools_[ctx.key].push_back(fd);
  } else {
    channel->close();
  }
}

bool AsyncHttpClient::followRedirect(Connection& conn) {
  HttpClientContext& ctx = *conn.ctx;
  HttpRequest& req = *ctx.task->req;
  const int status = ctx.resp->status_code;
  if (!req.redirect() || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
    return false;
  }
  // Without a location there is nowhere to go: the redirect response is the answer.
  const std::string location = ctx.resp->GetHeader("Location");
  if (location.empty()) return false;
  const std::string from = absolute_url(req);
  const std::string to = resolve_location(from, location);
  if (ctx.task->redirects >= kMaxRedirects) {
    hlogw("redirect limit reached at %s", http_client_log_url(from).c_str());
    return false;
  }
  if (is_https_url(from) && !is_https_url(to)) {
    hlogw("redirect from %s to plain http not followed", http_client_log_url(from).c_str());
    return false;
  }
  hlogi("redirect %s => %s", http_client_log_url(from).c_str(), http_client_log_url(to).c_str());
  if (!same_origin(origin_of(from), origin_of(to))) {
    // Credentials were meant for the origin that asked for them.
    req.DelHeader("Authorization");
    req.DelHeader("Proxy-Authorization");
    req.DelHeader("Cookie");
    req.cookies.clear();
  }
  if (status == 303 && req.method != HTTP_HEAD_METHOD) {
    req.method = HTTP_GET_METHOD;
    req.body.clear();
    req.DelHeader("Content-Length");
    req.DelHeader("Content-Type");
    req.DelHeader("Transfer-Encoding");
  }
  req.url = to;
  req.DelHeader("Host");
  parse_request_url(req);
  return_http_cb(req, ctx.resp.get());
  HttpClientTaskPtr task = ctx.task;
  ++task->redirects;
  ctx.resp.reset();
  ctx.cancelTask();
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  loop()->queueInLoop([weak, task] {
    if (auto self = weak.lock()) self->sendInLoop(task);
  });
  return true;
}

void AsyncHttpClient::onClose(int fd) {
  Connection* conn = findConnection(fd);
  if (!conn) return;
  HttpClientContext& ctx = *conn->ctx;
  std::shared_ptr<SocketChannel> channel = conn->channel;
  const int error = channel->error();
  const bool peer_ended = hio_input_ended(channel->io());
  bool was_pooled = false;
  if (auto pool = conn_pools_.find(ctx.key); pool != conn_pools_.end()) {
    auto it = std::find(pool->second.begin(), pool->second.end(), fd);
    if (it != pool->second.end()) {
      pool->second.erase(it);
      was_pooled = true;
    }
    if (pool->second.empty()) conn_pools_.erase(pool);
  }
  if (!ctx.task) {
    if (was_pooled && idle_close_cb) idle_close_cb(HttpClientIdleCloseEvent{ctx.key, fd, error, peer_ended});
  } else {
    HttpClientTaskPtr task = ctx.task;
    std::shared_ptr<Impl> ex = task->exchange ? task->exchange->impl() : nullptr;
    // The peer's end comes first: it is what ends a response without a length, and the
    // socket is told closed only after that response has ended.
    if (ex && peer_ended) emitSocketEvent(*ex, 4, channel->io(), 0);
    // An answered exchange ends with its connection, whose failure is its body's.
    const bool answered = ex && ex->answered;
    bool complete = answered;
    if (!answered && ctx.parser && ctx.resp) {
      if (error != 0) feed_arrived_bytes(channel->io(), *ctx.parser);
      // A response without a length ends with the connection; one cut by a reset may be
      // short, and its reader is told so before it ends.
      if (ex && error != 0 && !ctx.parser->IsComplete()) emitSocketEvent(*ex, 5, channel->io(), error);
      ctx.parser->FeedRecvData(nullptr, 0);
      complete = ctx.parser->IsComplete();
    }
    if (ex) emitSocketEvent(*ex, 2, channel->io(), error);
    if (complete) {
      if (ex) closeExchange(ex, answered ? error : 0);
      ctx.successCallback();
    } else if (!ex && !task->req->cancel() && task->req->retry_count-- > 0) {
      return_http_cb(*task->req, ctx.resp.get());
      ctx.resp.reset();
      ctx.cancelTask();
      std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
      const int delay = task->req->retry_delay;
      if (delay > 0) {
        loop()->setTimeout(delay, [weak, task](TimerID) {
          auto self = weak.lock();
          if (!self) return;
          hlogi("retry %s %s", task->req->Method(), http_client_log_url(task->req->url).c_str());
          self->sendInLoop(task);
        });
      } else {
        loop()->queueInLoop([weak, task] {
          if (auto self = weak.lock()) self->sendInLoop(task);
        });
      }
    } else {
      if (ex) closeExchange(ex, error != 0 ? error : ERR_EXCHANGE_CLOSED);
      ctx.errorCallback();
    }
  }
  removeConnection(fd);
}

void AsyncHttpClient::resetConnections() {
  EventLoopPtr lp = loop();
  if (!lp) return;
  std::weak_ptr<AsyncHttpClient> weak = weak_from_this();
  lp->queueInLoop([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->idle_close_cb = nullptr;
    self->conn_pools_.clear();
    // Each close runs its handler at once, which takes the connection out of the table.
    std::vector<std::shared_ptr<SocketChannel>> open;
    for (auto& [fd, conn] : self->channels_) open.push_back(conn.channel);
    for (const auto& channel : open) close_now(*channel);
  });
}

void AsyncHttpClient::removeConnection(int fd) {
  auto it = channels_.find(fd);
  if (it == channels_.end()) return;
  it->second.ctx->cancelTimer();
  std::shared_ptr<SocketChannel> channel = std::move(it->second.channel);
  channels_.erase(it);
  // The channel's own handler may be running: it goes after this event.
  if (const EventLoopPtr& lp = loop()) lp->queueInLoop([last = std::move(channel)] {});
}

}  // namespace hv
