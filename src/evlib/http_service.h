#pragma once

// What an HTTP server does with its connections and requests: the request handlers, the
// options of the server's own header handling, the keep-alive time-out, and the hooks that
// let its owner follow every connection, every parser stage and every protocol switch.

#include <functional>
#include <memory>

#include "evlib/hio.h"
#include "evlib/http_context.h"
#include "evlib/http_message.h"

namespace hv {

class HttpUpgradeHandle;
using HttpUpgradeHandlePtr = std::shared_ptr<HttpUpgradeHandle>;

// Answers the request at once: the result, when 100 or more, becomes the status code, and the
// response goes out when the handler returns.
using http_sync_handler = std::function<int(HttpRequest* req, HttpResponse* resp)>;
// Answers later, from any thread, through the writer (whose End finishes the response).
using http_async_handler = std::function<void(const HttpRequestPtr& req, const HttpResponseWriterPtr& writer)>;
// Like the asynchronous handler, with the whole context.
using http_ctx_handler = std::function<void(const HttpContextPtr& ctx)>;

struct http_handler {
  http_sync_handler sync_handler;
  http_async_handler async_handler;
  http_ctx_handler ctx_handler;
  bool empty() const { return !sync_handler && !async_handler && !ctx_handler; }
};

// The "Server" header the library puts on responses unless told not to.
constexpr const char* kHttpServerHeader = "plim";
constexpr int kDefaultHttpKeepAliveTimeout = 75000;  // ms

struct HttpService {
  // The handler of every complete request; without one a request is answered 404.
  http_handler processor;

  // Requests made for incoming messages carry only the headers their client sent (no
  // default "User-Agent" and "Accept").
  bool suppress_default_request_headers = false;
  // Responses get no "Server" header (they still get "Connection" from the keep-alive state).
  bool suppress_server_header = false;
  // An idle connection closes after this many ms; 0 keeps it open.
  int keepalive_timeout = kDefaultHttpKeepAliveTimeout;

  // Worker loop thread: a connection was accepted and set up (after its TLS handshake), or
  // it closed (after the server dropped its own handler of it). Not called for a connection
  // refused at the worker's connection limit.
  std::function<void(hio_t* io, bool opened)> connectionHandler;
  // Worker loop thread: a TLS connection whose handshake failed, just before it closes
  // (hio_error tells why). It was never set up, so connectionHandler hears nothing of it.
  std::function<void(hio_t* io)> handshakeFailureHandler;
  // Worker loop thread: each parser stage of a request, before the server's own handling of
  // that stage. At head complete the context holds the request and the response writer.
  std::function<void(hio_t* io, const HttpContextPtr& ctx, http_parser_state state, const char* data, size_t len)>
      httpStateHandler;
  // Worker loop thread: the head of a request that asks for a protocol switch or uses CONNECT;
  // the connection waits, reading nothing, until the handle is accepted or closed. Without it
  // such requests are ordinary requests.
  std::function<void(const HttpRequestPtr& req, const HttpUpgradeHandlePtr& handle)> upgradeHandler;
  // Worker loop thread, after httpStateHandler's HP_HEADERS_COMPLETE of a request that asks
  // for a protocol switch (not CONNECT): whether upgradeHandler takes it; false serves it as
  // an ordinary request. Without it upgradeHandler takes every such request.
  std::function<bool(hio_t* io)> upgradeTaken;
  // A connection whose input fails to parse stays open for its owner (told by
  // httpStateHandler's HP_ERROR), which may still write an answer and then closes it; the
  // rest of the peer's input is read and dropped. Off: the server closes it at once.
  bool keep_failed_connections = false;
  // Worker loop thread: the peer ended its data while answers to requests it sent whole are
  // still owed; the connection stays for them and closes after the last. Without it the
  // connection simply waits for them.
  std::function<void(hio_t* io)> inputEndHandler;
};

}  // namespace hv
