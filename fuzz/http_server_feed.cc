// The HTTP server's input path: bytes of one connection, cut into pieces, fed to a server
// connection handler whose handlers answer at once (and, when asked, take upgrade and CONNECT
// requests over). Runs on a real loop thread with a real socket pair, as a server connection does.
// The same bytes are also parsed whole and cut in two at each place: every cut must give the
// same requests, or the same refusal, as the whole stream.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "evlib/event_loop_thread.h"
#include "evlib/hlog.h"
#include "evlib/http_handler.h"
#include "evlib/http_parser.h"

namespace {

hv::EventLoopThread& loop_thread() {
  static hv::EventLoopThread* thread = [] {
    hlog_set_level(HLOG_LEVEL_SILENT);
    auto* t = new hv::EventLoopThread();
    t->start(true);
    return t;
  }();
  return *thread;
}

void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void answer_now(const HttpRequest& req, hv::HttpResponseWriter& writer) {
  writer.Begin();
  writer.WriteStatus(200);
  for (const auto& [name, value] : req.header_list) writer.WriteHeader(name.c_str(), value.c_str());
  writer.EndHeaders();
  writer.End(req.url.data(), static_cast<int>(req.url.size()));
}

// The requests a server parser reads from `bytes` fed in two pieces, cut at `cut`: each one's
// line, headers, trailers and body, then how the stream ended.
std::string parse_requests(std::string_view bytes, size_t cut) {
  HttpParser parser(HTTP_SERVER);
  std::string refusal;
  parser.SetStateHook([&](http_parser_state state, const char* data, size_t len) {
    if (state == HP_ERROR && data) refusal.assign(data, len);
  });
  std::unique_ptr<HttpRequest> req;
  auto start = [&] {
    req = std::make_unique<HttpRequest>();
    req->SuppressDefaultHeaders(true);
    parser.InitRequest(req.get());
  };
  std::string out;
  auto finish = [&] {
    out += std::string(req->Method()) + " " + req->url + " " + std::to_string(req->http_major) + "." +
           std::to_string(req->http_minor);
    for (const auto& [name, value] : req->header_list) out += "\n" + name + ": " + value;
    for (const auto& [name, value] : req->trailers) out += "\ntrailer " + name + ": " + value;
    out += "\nbody " + req->body + "\n";
  };
  start();
  for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    size_t off = 0;
    while (off < piece.size()) {
      if (parser.IsComplete()) {
        finish();
        start();
      }
      const int n = parser.FeedRecvData(piece.data() + off, piece.size() - off);
      if (n < 0 || parser.GetState() == HP_ERROR) return out + "refused " + refusal;
      if (n == 0 && !parser.IsComplete()) return out + "stuck";
      off += static_cast<size_t>(n);
    }
  }
  if (parser.IsComplete()) finish();
  return out + "open";
}

void check_cuts(std::string_view bytes) {
  const std::string whole = parse_requests(bytes, bytes.size());
  // Every cut of a short stream; a long one at a spread of places.
  const size_t step = bytes.size() <= 512 ? 1 : bytes.size() / 64;
  for (size_t cut = 0; cut < bytes.size(); cut += step) {
    if (parse_requests(bytes, cut) != whole) std::abort();
  }
}

void feed_connection(uint8_t options, std::string_view bytes) {
  hv::HttpService service;
  service.keepalive_timeout = 0;
  service.suppress_default_request_headers = (options & 1) != 0;
  service.processor.sync_handler = [options](HttpRequest* req, HttpResponse* resp) {
    resp->set_ordered_headers((options & 2) != 0);
    for (const auto& [name, value] : req->header_list) resp->AddHeader(name, value);
    resp->body = req->body;
    return 200;
  };
  if (options & 4) service.upgradeHandler = [](const HttpRequestPtr&, const hv::HttpUpgradeHandlePtr&) {};
  // Answers left for later, as a script answers once its turn comes.
  std::vector<std::pair<HttpRequestPtr, hv::HttpResponseWriterPtr>> later;
  if (options & 8) {
    // The HTTP manager's way: a state hook takes the body pieces instead of the request, and
    // the answer goes through the writer, every other one left for after the next piece; a
    // connection whose input fails stays open, dropping what follows, until it is closed.
    service.keep_failed_connections = true;
    service.httpStateHandler = [](hio_t*, const hv::HttpContextPtr& ctx, http_parser_state state, const char*,
                                  size_t) {
      if (state == HP_HEADERS_COMPLETE && ctx && ctx->request) {
        ctx->request->http_cb = [](HttpMessage*, http_parser_state, const char*, size_t) {};
      }
    };
    service.processor.async_handler = [answer = true, &later](const HttpRequestPtr& req,
                                                              const hv::HttpResponseWriterPtr& writer) mutable {
      answer = !answer;
      if (answer) {
        later.emplace_back(req, writer);
        return;
      }
      answer_now(*req, *writer);
    };
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
  hio_t* io = hio_get(loop_thread().hloop(), fds[0]);
  auto* handler = new HttpHandler(io, &service);
  const size_t piece = 1 + (options >> 4);
  // The answers left behind go out; the input held behind them is read on. False once the
  // handler ends the connection.
  auto answer_later = [&] {
    bool open = true;
    for (auto taken = std::move(later); const auto& [req, writer] : taken) {
      answer_now(*req, *writer);
      if (open && handler->ResumeHeld() < 0) open = false;
    }
    drain(fds[1]);
    return open;
  };
  // With a remainder, the peer half-closes after that many pieces (or its last).
  const size_t end_after = bytes.size() % 7;
  size_t fed = 0;
  for (size_t off = 0; off < bytes.size(); off += piece) {
    const std::string_view part = bytes.substr(off, piece);
    if (handler->FeedRecvData(part.data(), part.size()) < 0) break;
    drain(fds[1]);
    if (!answer_later()) break;
    if (++fed == end_after || (end_after != 0 && off + piece >= bytes.size())) {
      // Nothing more comes: what is owed is answered, then the handler ends the connection.
      if (handler->OnInputEnd() >= 0) {
        while (!later.empty() && answer_later()) {
        }
      }
      break;
    }
  }
  later.clear();
  handler->onClose();
  delete handler;
  hio_set_error(io, ECONNRESET);  // closes at once, whatever is still queued
  hio_close(io);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t options = input.take_byte();
  const std::string_view bytes = input.rest_text();
  check_cuts(bytes);
  std::promise<void> done;
  loop_thread().loop()->queueInLoop([&] {
    feed_connection(options, bytes);
    done.set_value();
  });
  done.get_future().wait();
  return 0;
}
