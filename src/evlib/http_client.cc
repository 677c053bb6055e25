/*
 * Keeps request defaults in a heap-allocated handle and lends them to requests on their way to one
 * asynchronous client. Sending a request and opening an exchange take the same path:
 * http_client_make_request completes the request in place, http_client_get_async_client returns
 * the client, making it on first use, and the call is forwarded to it. Later operations on an
 * exchange skip the first step and rely on the client to refuse an exchange it does not own. The
 * mutex covers the client pointer alone, not the defaults, so these must be settled before other
 * threads send.
 */
#include "evlib/http_client.h"

#include <mutex>
#include <string>
#include <vector>

struct http_client_s {
  std::string host = "127.0.0.1";
  int port = 80;
  bool https = false;
  int timeout = 60;
  http_headers headers;
  // The proxies are kept per request scheme; an empty host means that requests of that scheme go
  // direct.
  std::string http_proxy_host;
  int http_proxy_port = 80;
  std::string https_proxy_host;
  int https_proxy_port = 80;
  std::vector<std::string> no_proxy_hosts;
  hssl_ctx_t ssl_ctx = nullptr;
  std::mutex mutex;  // guards the lazy creation of the asynchronous client
  // Null until first needed. It is handed out as a shared pointer, so a caller's copy keeps the
  // client object alive while a call on it runs.
  std::shared_ptr<hv::AsyncHttpClient> async_client;
};

http_client_t* http_client_new(const char* host, int port, int https) {
  auto* cli = new http_client_s;
  if (host) cli->host = host;
  cli->port = port;
  cli->https = https != 0;
  cli->headers["Connection"] = "keep-alive";
  return cli;
}

int http_client_del(http_client_t* cli) {
  if (!cli) return 0;
  // A handler running on the client's loop may hold the client at this moment; if its hold
  // were the last reference, the client would end on its own loop thread, detached, with no
  // one waiting for its last steps. Ending the loop here first leaves the last reference here.
  if (cli->async_client) cli->async_client->stopLoop();
  delete cli;
  return 0;
}

// Also drops the "Connection: keep-alive" entry put in by http_client_new; requests completed
// afterwards get no default headers until new ones are set.
int http_client_clear_headers(http_client_t* cli) {
  if (!cli) return hv::ERR_NULL_POINTER;
  cli->headers.clear();
  return 0;
}

int http_client_set_header(http_client_t* cli, const char* key, const char* value) {
  if (!cli || !key) return hv::ERR_NULL_POINTER;
  // A null value is stored as an empty string, since a string cannot be built from null; the entry
  // stays and does not mean removal.
  cli->headers[key] = value ? value : "";
  return 0;
}

int http_client_set_timeout(http_client_t* cli, int timeout) {
  if (!cli) return hv::ERR_NULL_POINTER;
  cli->timeout = timeout;
  return 0;
}

int http_client_set_ssl_ctx(http_client_t* cli, hssl_ctx_t ssl_ctx) {
  if (!cli) return hv::ERR_NULL_POINTER;
  cli->ssl_ctx = ssl_ctx;
  return 0;
}

int http_client_set_http_proxy(http_client_t* cli, const char* host, int port) {
  if (!cli) return hv::ERR_NULL_POINTER;
  cli->http_proxy_host = host ? host : "";
  cli->http_proxy_port = port;
  return 0;
}

int http_client_set_https_proxy(http_client_t* cli, const char* host, int port) {
  if (!cli) return hv::ERR_NULL_POINTER;
  cli->https_proxy_host = host ? host : "";
  cli->https_proxy_port = port;
  return 0;
}

int http_client_add_no_proxy(http_client_t* cli, const char* host) {
  if (!cli || !host) return hv::ERR_NULL_POINTER;
  cli->no_proxy_hosts.emplace_back(host);
  return 0;
}

// Edits the request in place. The steps depend on each other: the URL is made absolute first, then
// parsed, and the scheme and host found that way pick the proxy, which finally takes the place of
// the host to connect to.
int http_client_make_request(http_client_t* cli, HttpRequest* req) {
  if (!cli || !req) return hv::ERR_NULL_POINTER;
  // An absolute URL keeps its own origin; the handle's host, port and scheme are then not used.
  if (req->url.empty() || req->url[0] == '/') {
    req->scheme = cli->https ? "https" : "http";
    req->host = cli->host;
    req->port = cli->port;
    // Made absolute, so that redirects are resolved against the handle's origin.
    const std::string host = cli->host.find(':') != std::string::npos ? "[" + cli->host + "]" : cli->host;
    req->url = req->scheme + "://" + host + ":" + std::to_string(cli->port) + (req->url.empty() ? "/" : req->url);
  }
  req->ParseUrl();
  const bool https = req->IsHttps();
  const std::string& proxy_host = https ? cli->https_proxy_host : cli->http_proxy_host;
  const int proxy_port = https ? cli->https_proxy_port : cli->http_proxy_port;
  bool bypass = req->host == "127.0.0.1" || req->host == "localhost";
  for (const std::string& name : cli->no_proxy_hosts) bypass = bypass || req->host == name;
  if (!proxy_host.empty() && !bypass) {
    // An HTTPS request through a proxy is refused when it starts (it would travel in the
    // clear); the proxy is still recorded so that the refusal is the client's own.
    req->host = proxy_host;
    // Host and port now say where to connect, while `url` still names the target; an exchange
    // sends that full URL in its request line when the request is proxied.
    req->port = proxy_port;
    req->set_flag(HttpRequest::kProxy, true);
  }
  if (req->timeout == 0) req->timeout = cli->timeout;
  for (const auto& [name, value] : cli->headers) {
    // A header the request already has wins over the handle's default of the same name.
    if (req->headers.find(name) == req->headers.end()) req->headers[name] = value;
  }
  return 0;
}

std::shared_ptr<hv::AsyncHttpClient> http_client_get_async_client(http_client_t* cli) {
  if (!cli) return nullptr;
  // The lock makes two first calls from different threads agree on one client instead of each
  // creating its own.
  std::lock_guard lock(cli->mutex);
  if (!cli->async_client) cli->async_client = std::make_shared<hv::AsyncHttpClient>();
  return cli->async_client;
}

int http_client_send_async(http_client_t* cli, const HttpRequestPtr& req, HttpResponseCallback resp_cb) {
  if (!cli || !req) return hv::ERR_NULL_POINTER;
  // The result can be ignored: its one failure is a null argument, ruled out just above.
  http_client_make_request(cli, req.get());
  return http_client_get_async_client(cli)->send(req, std::move(resp_cb));
}

hv::HttpClientExchangePtr http_client_exchange_open(http_client_t* cli, const HttpRequestPtr& req,
                                                    hv::HttpClientExchangeCallbacks callbacks,
                                                    const hv::HttpClientExchangeOptions& options) {
  if (!cli || !req) return nullptr;
  http_client_make_request(cli, req.get());
  hv::HttpClientExchangeOptions opt = options;
  // A context given in the options takes precedence over the handle's. `opt` is a copy, so the
  // caller's options stay as they were.
  if (!opt.ssl_ctx) opt.ssl_ctx = cli->ssl_ctx;
  // The name falls back to the request's host, read after completion has filled it in. IP
  // addresses are left out because server name indication carries host names only.
  if (opt.sni_host.empty() && !is_ipaddr(req->host.c_str())) opt.sni_host = req->host;
  return http_client_get_async_client(cli)->openExchange(req, std::move(callbacks), opt);
}

hv::HttpClientExchangeWriteResult http_client_exchange_write(http_client_t* cli,
                                                             const hv::HttpClientExchangePtr& exchange,
                                                             uint64_t token, const void* data, size_t len) {
  if (!cli) return {};
  return http_client_get_async_client(cli)->writeExchange(exchange, token, data, len);
}

hv::HttpClientExchangeWriteResult http_client_exchange_write(http_client_t* cli,
                                                             const hv::HttpClientExchangePtr& exchange,
                                                             uint64_t token, hio_bytes data) {
  if (!cli) return {};
  return http_client_get_async_client(cli)->writeExchange(exchange, token, std::move(data));
}

hv::HttpClientExchangeWriteResult http_client_exchange_flush_headers(http_client_t* cli,
                                                                     const hv::HttpClientExchangePtr& exchange,
                                                                     uint64_t token) {
  if (!cli) return {};
  return http_client_get_async_client(cli)->flushExchangeHeaders(exchange, token);
}

hv::HttpClientExchangeWriteResult http_client_exchange_end(http_client_t* cli,
                                                           const hv::HttpClientExchangePtr& exchange, uint64_t token) {
  if (!cli) return {};
  return http_client_get_async_client(cli)->endExchange(exchange, token);
}

bool http_client_exchange_abort(http_client_t* cli, const hv::HttpClientExchangePtr& exchange) {
  // The getter makes a client if there was none; an exchange opened through another handle has a
  // different owner and gives false.
  return cli && http_client_get_async_client(cli)->abortExchange(exchange);
}

bool http_client_exchange_set_keepalive(http_client_t* cli, const hv::HttpClientExchangePtr& exchange, bool enable,
                                        int delay_ms) {
  return cli && http_client_get_async_client(cli)->setExchangeKeepAlive(exchange, enable, delay_ms);
}

bool http_client_exchange_set_nodelay(http_client_t* cli, const hv::HttpClientExchangePtr& exchange, bool enable) {
  return cli && http_client_get_async_client(cli)->setExchangeNoDelay(exchange, enable);
}

bool http_client_exchange_pause_read(http_client_t* cli, const hv::HttpClientExchangePtr& exchange) {
  return cli && http_client_get_async_client(cli)->pauseExchangeRead(exchange);
}

bool http_client_exchange_resume_read(http_client_t* cli, const hv::HttpClientExchangePtr& exchange) {
  return cli && http_client_get_async_client(cli)->resumeExchangeRead(exchange);
}

void http_client_set_idle_close_callback(http_client_t* cli, hv::HttpClientIdleCloseCallback cb) {
  if (!cli) return;
  http_client_get_async_client(cli)->idle_close_cb = std::move(cb);
}

void http_client_reset_connections(http_client_t* cli) {
  if (!cli) return;
  // The pointer is copied under the lock and used after it is released, so other threads can get
  // the client while the reset runs. Without a client there is nothing to close, and none is
  // created.
  std::shared_ptr<hv::AsyncHttpClient> client;
  {
    std::lock_guard lock(cli->mutex);
    client = cli->async_client;
  }
  if (client) client->resetConnections();
}
