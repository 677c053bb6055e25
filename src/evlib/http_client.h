#pragma once

// The C-style client interface: an opaque handle with request defaults (origin, time-out,
// headers, proxies, TLS context) that lazily owns one shared asynchronous client, through
// which single requests and streaming exchanges are sent. Every function may be called from
// any thread; defaults are set before the first request, from one thread at a time.

#include <functional>
#include <memory>

#include "evlib/async_http_client.h"
#include "evlib/hssl.h"

struct http_client_s;
using http_client_t = http_client_s;

// A new handle for `host` (null keeps "127.0.0.1"), `port` and scheme, with a 60 s time-out
// and the one default header "Connection: keep-alive".
http_client_t* http_client_new(const char* host = nullptr, int port = 80, int https = 0);
// Frees the handle and releases its asynchronous client (stopped and joined when no other
// holder remains). A null handle is ignored. 0.
int http_client_del(http_client_t* cli);

int http_client_clear_headers(http_client_t* cli);
int http_client_set_header(http_client_t* cli, const char* key, const char* value);
// Seconds given to requests whose own time-out is 0; 0 leaves such requests untimed.
int http_client_set_timeout(http_client_t* cli, int timeout);
// The TLS context of the handle's HTTPS connections; the caller keeps it alive.
int http_client_set_ssl_ctx(http_client_t* cli, hssl_ctx_t ssl_ctx);
// Proxies for plain HTTP and for HTTPS requests; an empty or null host turns one off.
int http_client_set_http_proxy(http_client_t* cli, const char* host, int port);
int http_client_set_https_proxy(http_client_t* cli, const char* host, int port);
// A host (compared exactly) that never goes through a proxy.
int http_client_add_no_proxy(http_client_t* cli, const char* host);

// Completes a request from the handle: origin for an empty or "/"-relative URL, proxy,
// time-out, and the default headers the request lacks. 0, or 1002 without handle or request.
int http_client_make_request(http_client_t* cli, HttpRequest* req);
// The handle's asynchronous client, made (its loop running) on first use; null without handle.
std::shared_ptr<hv::AsyncHttpClient> http_client_get_async_client(http_client_t* cli);

// Completes and sends the request; the callback runs once on the client's loop thread. 0;
// 1002 for a null handle or request (the callback is dropped uncalled); -1 without a loop.
int http_client_send_async(http_client_t* cli, const HttpRequestPtr& req, HttpResponseCallback resp_cb = nullptr);

// Streaming exchanges (see http_client_exchange.h). Without a handle: an empty exchange,
// false, or a refused write result.
hv::HttpClientExchangePtr http_client_exchange_open(http_client_t* cli, const HttpRequestPtr& req,
                                                    hv::HttpClientExchangeCallbacks callbacks,
                                                    const hv::HttpClientExchangeOptions& options);
hv::HttpClientExchangeWriteResult http_client_exchange_write(http_client_t* cli,
                                                             const hv::HttpClientExchangePtr& exchange,
                                                             uint64_t token, const void* data, size_t len);
// As above, taking the bytes over.
hv::HttpClientExchangeWriteResult http_client_exchange_write(http_client_t* cli,
                                                             const hv::HttpClientExchangePtr& exchange,
                                                             uint64_t token, hio_bytes data);
hv::HttpClientExchangeWriteResult http_client_exchange_flush_headers(http_client_t* cli,
                                                                     const hv::HttpClientExchangePtr& exchange,
                                                                     uint64_t token);
hv::HttpClientExchangeWriteResult http_client_exchange_end(http_client_t* cli,
                                                           const hv::HttpClientExchangePtr& exchange, uint64_t token);
bool http_client_exchange_abort(http_client_t* cli, const hv::HttpClientExchangePtr& exchange);
bool http_client_exchange_set_keepalive(http_client_t* cli, const hv::HttpClientExchangePtr& exchange, bool enable,
                                        int delay_ms);
bool http_client_exchange_set_nodelay(http_client_t* cli, const hv::HttpClientExchangePtr& exchange, bool enable);
bool http_client_exchange_pause_read(http_client_t* cli, const hv::HttpClientExchangePtr& exchange);
bool http_client_exchange_resume_read(http_client_t* cli, const hv::HttpClientExchangePtr& exchange);
// Replaces the idle-close callback of the handle's asynchronous client.
void http_client_set_idle_close_callback(http_client_t* cli, hv::HttpClientIdleCloseCallback cb);
// Closes the connections of the handle's asynchronous client and drops its idle-close
// callback, keeping its loop thread for the requests sent after (see resetConnections).
void http_client_reset_connections(http_client_t* cli);

namespace hv {

// Owns one handle for its lifetime.
class HttpClient {
 public:
  explicit HttpClient(const char* host = nullptr, int port = 80, int https = 0)
      : client_(http_client_new(host, port, https)) {}
  ~HttpClient() { http_client_del(client_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  http_client_t* handle() const { return client_; }
  int clearHeaders() { return http_client_clear_headers(client_); }
  int setTimeout(int timeout) { return http_client_set_timeout(client_, timeout); }

 private:
  http_client_t* client_;
};

}  // namespace hv
