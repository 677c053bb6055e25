#include "evlib/http_handler.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "evlib/hlog.h"

HttpHandler::HttpHandler(hio_t* io, hv::HttpService* service)
    : io(io), io_id(hio_id(io)), service(service), parser(HttpParser::New(HTTP_SERVER)) {
  parser->SetStateHook([this](http_parser_state state, const char* data, size_t len) { onParserState(state, data, len); });
  newRequest();
  startKeepAliveTimer();
}

HttpHandler::~HttpHandler() { stopKeepAliveTimer(); }

void HttpHandler::newRequest() {
  auto req = std::make_shared<HttpRequest>(service->suppress_default_request_headers);
  auto resp = std::make_shared<HttpResponse>();
  ctx = std::make_shared<hv::HttpContext>();
  ctx->service = service;
  ctx->request = req;
  ctx->response = resp;
  ctx->writer = std::make_shared<hv::HttpResponseWriter>(io, resp);
  std::weak_ptr<int> alive = alive_;
  ctx->writer->on_end = [this, alive, owed = resume_owed_, loop = hio_loop(io), id = io_id] {
    // The writer is marked ended before this reads the flag, and the loop sets the flag before
    // it looks at the writer again (oweResume): one of the two always sees the other.
    if (owed->load()) postResume(this, alive, loop, id);
  };
  async_response_ = false;
  hijack_pending = false;
  parser->InitRequest(req.get());
}

bool HttpHandler::responseInFlight() const { return async_response_ && ctx && !ctx->writer->isEnded(); }

void HttpHandler::postResume(HttpHandler* handler, const std::weak_ptr<int>& alive, hloop_t* loop, uint32_t id) {
  // Always posted: an end inside a handler's call must not parse the next request under it.
  hloop_post_event(loop, [handler, alive, loop, id] {
    if (alive.expired() || !hio_find(loop, id) || !handler->resume_held) return;
    handler->resume_held();
  });
}

void HttpHandler::oweResume(bool recheck) {
  resume_owed_->store(true);
  // An end that went by before the flag was set may not have seen it: the resume it would
  // have posted is posted here.
  if (recheck && !responseInFlight()) postResume(this, alive_, hio_loop(io), io_id);
}

void HttpHandler::applyReading() {
  // A taken-over connection reads as its raw stream says; an ended input has nothing to read.
  if (protocol != HTTP_V1 || input_ended_ || hio_is_closed(io)) return;
  if (owner_paused_ || holding_) {
    hio_read_stop(io);
  } else {
    hio_read_start(io);
  }
}

void HttpHandler::set_owner_paused(bool paused) {
  owner_paused_ = paused;
  applyReading();
  // Input held because the owner paused is parsed once it lets reading go on: posted, so
  // that a resume inside a handler's call never parses under it.
  if (!paused && holding_) {
    std::weak_ptr<int> alive = alive_;
    hloop_post_event(hio_loop(io), [this, alive, loop = hio_loop(io), id = io_id] {
      if (alive.expired() || !hio_find(loop, id) || !resume_held || owner_paused_) return;
      resume_held();
    });
  }
}

bool HttpHandler::inBody() const {
  if (protocol != HTTP_V1 || hijack || !parser) return false;
  const int state = parser->GetState();
  return state == HP_HEADERS_COMPLETE || state == HP_BODY || state == HP_CHUNK_HEADER || state == HP_CHUNK_COMPLETE;
}

int HttpHandler::FeedRecvData(const char* data, size_t len) {
  if (protocol == RAW) {
    const int n = hv::detail::hijack_input(hijack, data, len);
    if (n < 0) error = ERR_PARSE;
    return n;
  }
  if (failed_) return static_cast<int>(len);
  if (keepalive_timer_) htimer_reset(keepalive_timer_);
  if (holding_) {
    // Bytes that came in the same read (or TLS records) as those that began the hold: kept
    // behind them.
    held_.append(data, len);
    return static_cast<int>(len);
  }
  size_t off = 0;
  while (off < len) {
    if (parser->IsComplete()) {
      if (responseInFlight()) {
        held_.assign(data + off, len - off);
        holding_ = true;
        applyReading();
        oweResume(true);
        return static_cast<int>(len);
      }
      // The last response closed the connection: what follows it is not read.
      if (!ctx->writer->isOpened()) return static_cast<int>(len);
      newRequest();
    }
    // In slices, so that the owner's stop takes effect within one (a large read of tiny
    // chunks would otherwise become a great many units at once). The parser decides the
    // same whatever the cuts.
    const int n = parser->FeedRecvData(data + off, std::min(len - off, kParseSlice));
    if (hio_is_closed(io) || hio_id(io) != io_id) return -1;
    if (n < 0 || parser->GetState() == HP_ERROR) {
      error = parser->GetError();
      if (const char* code = parser->ErrorCode(); code && std::strcmp(code, HttpParser::kMissingHost) == 0) {
        // Answered here, as every server must; the connection then ends after the answer.
        static constexpr std::string_view kBadRequest =
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        hio_write(io, kBadRequest.data(), kBadRequest.size());
        error = 0;
      }
      if (!service->keep_failed_connections) return -1;
      failed_ = true;
      stopKeepAliveTimer();
      return static_cast<int>(len);
    }
    if (hijack_pending && parser->IsComplete()) {
      const size_t rest = len - off;
      if (static_cast<size_t>(n) <= rest && startHijack(data + off + n, rest - static_cast<size_t>(n)) == 0) {
        return static_cast<int>(len);
      }
      error = ERR_INVALID_PROTOCOL;
      return -1;
    }
    if (n == 0 && !parser->IsComplete()) break;
    off += static_cast<size_t>(n);
    // The owner stopped taking what the parser makes (its queue is full, or its script
    // paused): the rest of the read waits here, unparsed, rather than becoming units it has
    // no room for. An answer still owed holds the input itself, above.
    if (owner_paused_ && off < len && !(parser->IsComplete() && responseInFlight())) {
      held_.assign(data + off, len - off);
      holding_ = held_for_owner_ = true;
      applyReading();
      return static_cast<int>(len);
    }
  }
  return static_cast<int>(len);
}

void HttpHandler::onParserState(http_parser_state state, const char* data, size_t len) {
  if (service->httpStateHandler) service->httpStateHandler(io, ctx, state, data, len);
  if (hio_is_closed(io) || hio_id(io) != io_id) return;
  if (state == HP_HEADERS_COMPLETE) {
    onHeadersComplete();
  } else if (state == HP_MESSAGE_COMPLETE && !hijack_pending) {
    handleRequest();
  }
}

void HttpHandler::onHeadersComplete() {
  HttpRequest& req = *ctx->request;
  HttpResponse& resp = *ctx->response;
  const bool switches = req.method == HTTP_CONNECT_METHOD ||
                        (req.IsUpgrade() && (!service->upgradeTaken || service->upgradeTaken(io)));
  if (service->upgradeHandler && protocol == HTTP_V1 && switches) {
    hijack_pending = true;
    keepalive = true;
    req.set_flag(HttpRequest::kProxy, false);
    parser->StopAfterHead();
  } else {
    hijack_pending = false;
    keepalive = req.IsKeepAlive();
  }
  resp.http_major = req.http_major;
  resp.http_minor = req.http_minor;
  resp.headers["Connection"] = keepalive ? "keep-alive" : "close";
  if (!service->suppress_server_header) resp.headers["Server"] = hv::kHttpServerHeader;
  ctx->writer->head_only = req.method == HTTP_HEAD_METHOD;
}

void HttpHandler::handleRequest() {
  const hv::http_handler& p = service->processor;
  if (p.ctx_handler) {
    async_response_ = true;
    p.ctx_handler(ctx);
  } else if (p.async_handler) {
    async_response_ = true;
    p.async_handler(ctx->request, ctx->writer);
  } else if (p.sync_handler) {
    const int status = p.sync_handler(ctx->request.get(), ctx->response.get());
    if (status >= 100) ctx->response->status_code = status;
    ctx->writer->End();
  } else {
    ctx->response->status_code = 404;
    ctx->writer->End();
  }
}

int HttpHandler::startHijack(const char* rest, size_t len) {
  if (!io || hio_is_closed(io) || !service->upgradeHandler || hijack) return -1;
  auto st = std::make_shared<hv::detail::HttpHijackState>();
  st->loop = hio_loop(io);
  st->io = io;
  st->io_id = io_id;
  st->handler = this;
  st->head.assign(rest, len);
  hijack = st;
  protocol = RAW;
  hio_read_stop(io);
  stopKeepAliveTimer();
  auto handle = std::make_shared<hv::HttpUpgradeHandle>(st);
  service->upgradeHandler(ctx->request, handle);
  return 0;
}

void HttpHandler::onClose() {
  stopKeepAliveTimer();
  if (auto st = std::move(hijack)) hv::detail::hijack_closed(st, this);
}

int HttpHandler::OnInputEnd() {
  input_ended_ = true;
  // A taken-over connection is half-open when its owner listens for the end: the owner
  // closes it.
  if (protocol == RAW && hv::detail::hijack_input_end(hijack) == 0) return 0;
  if (protocol != HTTP_V1) return -1;
  if (failed_) return 0;  // the owner still answers and closes it
  // Input held while the owner paused is parsed when it resumes (the owner's release posts
  // that resume); the end is seen after it, at the resume that follows the last answer.
  if (held_for_owner_) {
    oweResume(false);
    return 0;
  }
  // Whether an answer is still owed is the owner's to decide: its script may already have
  // ended one this writer has not taken yet. The handler knows only what is its own: input
  // held unparsed, or a whole request whose writer has not ended, leaves the decision to the
  // owner; with neither there is nothing to wait for, and a request cut short can never be
  // answered.
  if (holding_ || (parser->IsComplete() && responseInFlight())) {
    if (service->inputEndHandler) service->inputEndHandler(io);
    // The connection ends at the resume after the last answer.
    oweResume(true);
    return 0;
  }
  return -1;
}

int HttpHandler::ResumeHeld() {
  if (protocol != HTTP_V1 || failed_ || responseInFlight()) return 0;
  // The answer ended: nothing waits for an end now unless the input has ended (a hold made
  // while the held input is parsed sets the flag again).
  if (!input_ended_) resume_owed_->store(false);
  if (holding_) {
    holding_ = held_for_owner_ = false;
    const std::string bytes = std::move(held_);
    held_.clear();
    if (!bytes.empty()) {
      const int ret = FeedRecvData(bytes.data(), bytes.size());
      if (ret < 0) return ret;
      if (failed_) return 0;
    }
    if (holding_) return 0;
    // Reading goes on only if the owner, which may have paused while the held input was
    // parsed, lets it.
    applyReading();
  }
  return input_ended_ && !responseInFlight() ? -1 : 0;
}

void HttpHandler::startKeepAliveTimer() {
  if (service->keepalive_timeout <= 0) return;
  keepalive_timer_ = htimer_add(hio_loop(io), onKeepAliveTimeout, static_cast<uint32_t>(service->keepalive_timeout), INFINITE);
  htimer_set_userdata(keepalive_timer_, this);
}

void HttpHandler::stopKeepAliveTimer() {
  if (!keepalive_timer_) return;
  htimer_del(keepalive_timer_);
  keepalive_timer_ = nullptr;
}

void HttpHandler::onKeepAliveTimeout(htimer_t* timer) {
  auto* self = static_cast<HttpHandler*>(htimer_userdata(timer));
  // A response still being written keeps the connection; so does a hijacked one.
  if (self->responseInFlight() || self->protocol == RAW) return;
  hio_close(self->io);
}
