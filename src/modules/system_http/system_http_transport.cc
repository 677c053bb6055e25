#include "modules/system_http/system_http_transport.h"

#include <algorithm>
#include <string_view>

#include "evlib/http_message.h"
#include "modules/system_http/system_http_url.h"

namespace NodeCompat::SystemHttp {

namespace {

constexpr size_t kMaxResponseHeadBytes = 65536;
constexpr uint64_t kMaxResponseBytes = 4194304;
constexpr int kPollMs = 1000;
constexpr int64_t kBackstopGraceMs = 500;
constexpr const char* kUserAgent = "YeltSystemHttp/1";

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string operation_failed(long code) { return "system HTTP operation failed (" + std::to_string(code) + ")"; }

// The error code a failed transfer reports.
const char* error_code_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "ERR_TIMEOUT";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "ERR_DNS";
    case CURLE_ABORTED_BY_CALLBACK:
      return "ERR_CANCELLED";
    case CURLE_COULDNT_CONNECT:
      return "ERR_CONNECT";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "ERR_TLS";
    default:
      return "ERR_NETWORK";
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderLines = std::unique_ptr<curl_slist, ListDeleter>;

// What one transfer of a request has received, filled by the transfer's callbacks on the
// worker.
struct Exchange {
  uint64_t bodyLimit = 0;
  HeaderList headers;
  size_t headBytes = 0;
  bool headDone = false;
  bool headTooLarge = false;
  bool bodyTooLarge = false;
  // The head declared a Content-Length that is no length (or none that fits): the transfer
  // would otherwise run to the connection's close and call whatever came a whole body.
  bool lengthInvalid = false;
  std::string body;

  void reset() {
    headers.clear();
    headBytes = 0;
    headDone = false;
    lengthInvalid = false;
    body.clear();
  }
};

// One header line of a response head. A status line starts a new head, so only the
// last head (after informational answers and a proxy's CONNECT answer) is kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  const bool status_line = line.starts_with("HTTP/");
  if (status_line) {
    exchange->headers.clear();
    exchange->headBytes = 0;
    exchange->headDone = false;
  } else if (exchange->headDone) {
    return length;  // trailers
  }
  exchange->headBytes += length;
  if (exchange->headBytes > kMaxResponseHeadBytes) {
    exchange->headTooLarge = true;
    return 0;
  }
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  else if (line.ends_with("\n")) line.remove_suffix(1);
  if (line.empty()) {
    exchange->headDone = true;
    return length;
  }
  if (status_line) return length;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (same_name(name, "Content-Length") && !http_content_length_value(value)) {
    exchange->lengthInvalid = true;
    return 0;
  }
  exchange->headers.emplace_back(std::string(name), std::string(value));
  return length;
}

// Body bytes, after decompression, so the cap applies to what the caller receives.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (exchange->body.size() + length > exchange->bodyLimit) {
    exchange->bodyTooLarge = true;
    return 0;
  }
  exchange->body.append(data, length);
  return length;
}

// The caller's headers, without Content-Length (the body gives the length) and
// Proxy-Authorization (proxy credentials come only from the proxy setting). The
// transfer would add Accept, Content-Type and Expect of its own; unless the caller set
// them they are removed, so the request carries no header that nobody asked for.
bool build_header_lines(const HeaderList& headers, HeaderLines& out) {
  bool accept = false, content_type = false, expect = false;
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) return false;
    list = grown;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers) {
    if (same_name(name, "Content-Length") || same_name(name, "Proxy-Authorization")) continue;
    accept |= same_name(name, "Accept");
    content_type |= same_name(name, "Content-Type");
    expect |= same_name(name, "Expect");
    // "Name;" is how an empty value is written; "Name:" alone would remove the header.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!accept) ok = ok && append("Accept:");
  if (!content_type) ok = ok && append("Content-Type:");
  if (!expect) ok = ok && append("Expect:");
  out.reset(list);
  return ok;
}

std::string request_url(const ParsedUrl& url) {
  const bool literal6 = url.host.find(':') != std::string::npos;
  std::string out = url.scheme + "://" + (literal6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
  if (url.path.front() != '/') out += '/';
  return out + url.path;
}

bool closed(RequestState& state) {
  std::lock_guard lock(state.io_mutex);
  return state.handleClosed;
}

// Runs one transfer to its end. False when the request was closed meanwhile.
bool run_transfer(RequestState& state, CURLM* multi, CURL* easy, CURLcode& code) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    code = CURLE_FAILED_INIT;
    return true;
  }
  bool finished = false;
  while (!finished && !closed(state)) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        code = message->data.result;
        finished = true;
      }
    }
    if (!finished) curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return finished && !closed(state);
}

// Sets everything but the proxy credentials; answers the failure message, empty when
// every option was taken.
std::string set_options(CURL* easy, RequestState& state, const ParsedUrl& url, const ProxyDecision& decision,
                        curl_slist* headers, Exchange& exchange, std::string& code) {
  code = "ERR_NETWORK";
  const RequestOptions& opts = state.options;
  const std::string target = request_url(url);
  auto failed = [](const char* prefix, CURLcode rc) { return std::string(prefix) + std::to_string(rc) + ")"; };

  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, target.c_str()); rc != CURLE_OK) {
    return failed("cannot create system HTTP request (", rc);
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // HTTP/1.1, as the system client speaks by default (no HTTP/2 over ALPN).
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (opts.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, opts.method.c_str());
  }
  if (!opts.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, opts.body.data());
  }
  // No redirects and no cookie engine: a 3xx answer is the response.
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); rc != CURLE_OK) {
    return failed("cannot disable redirects/cookies (", rc);
  }
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 0L); rc != CURLE_OK) {
    return failed("cannot set redirect policy (", rc);
  }
  if (int rc = apply_proxy(easy, decision); rc != 0) {
    code = "ERR_PROXY_LOOKUP_FAILED";
    return "cannot apply proxy settings (" + std::to_string(rc) + ")";
  }
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");  // a failure is ignored
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  // The deadline thread ends the request on time. This backstop, a little later, stops
  // the transfer should that thread ever be late.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.deadline -
                                                                          std::chrono::steady_clock::now());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(0, left.count()) + kBackstopGraceMs));
  code.clear();
  return {};
}

}  // namespace

void perform_request(const std::shared_ptr<RequestState>& state, CURLM* multi) {
  ParsedUrl url;
  parse_url(state->options.url, url);  // submission has proved that it parses
  const ProxyDecision decision = resolve_proxy(url, state->environment);
  {
    std::lock_guard lock(state->state_mutex);
    state->proxySource = decision.proxySource;
  }
  if (decision.mode == ProxyMode::Invalid) {
    state->fail(decision.errorCode, "unsupported or invalid proxy configuration", true);
    return;
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) {
    state->fail("ERR_NETWORK", "cannot create system HTTP request", true);
    return;
  }
  HeaderLines headers;
  if (!build_header_lines(state->options.headers, headers)) {
    state->fail("ERR_INVALID_HEADER", "cannot apply request header", true);
    return;
  }
  Exchange exchange;
  exchange.bodyLimit = std::min(state->options.maxBytes, kMaxResponseBytes);
  std::string code;
  if (std::string message = set_options(easy.get(), *state, url, decision, headers.get(), exchange, code);
      !message.empty()) {
    state->fail(code, message, true);
    return;
  }

  {
    std::lock_guard lock(state->io_mutex);
    if (state->handleClosed) return;
    state->multi = multi;
  }
  struct Detach {
    RequestState& state;
    ~Detach() {
      std::lock_guard lock(state.io_mutex);
      state.multi = nullptr;
    }
  } detach{*state};

  bool resent = false;
  long status = 0;
  while (true) {
    CURLcode result = CURLE_OK;
    if (!run_transfer(*state, multi, easy.get(), result)) return;
    if (exchange.headTooLarge) {
      state->fail("ERR_NETWORK", "response headers exceed size limit", true);
      return;
    }
    if (exchange.lengthInvalid) {
      // Reported as the transport reports a head it cannot read.
      state->fail(error_code_of(CURLE_WEIRD_SERVER_REPLY), operation_failed(CURLE_WEIRD_SERVER_REPLY), true);
      return;
    }
    if (exchange.bodyTooLarge) {
      state->fail("ERR_RESPONSE_TOO_LARGE", "response exceeds size limit", true);
      return;
    }
    status = 0;
    long connect_status = 0;
    if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status) != CURLE_OK) {
      state->fail("ERR_NETWORK", "cannot read HTTP status", true);
      return;
    }
    // A proxy refusing the tunnel answers the CONNECT; that answer is the response.
    if (result != CURLE_OK && connect_status == 407) {
      status = 407;
    } else if (result != CURLE_OK) {
      state->fail(error_code_of(result), operation_failed(result), true);
      return;
    }
    if (status == 407 && decision.mode == ProxyMode::Environment && !resent && !decision.endpoint.userName.empty()) {
      long offered = 0;
      const bool basic = curl_easy_getinfo(easy.get(), CURLINFO_PROXYAUTH_AVAIL, &offered) == CURLE_OK &&
                         (offered & static_cast<long>(CURLAUTH_BASIC)) != 0;
      if (!basic || curl_easy_setopt(easy.get(), CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) != CURLE_OK ||
          curl_easy_setopt(easy.get(), CURLOPT_PROXYUSERNAME, decision.endpoint.userName.c_str()) != CURLE_OK ||
          curl_easy_setopt(easy.get(), CURLOPT_PROXYPASSWORD, decision.endpoint.password.c_str()) != CURLE_OK) {
        state->fail("ERR_PROXY_AUTH", "proxy authentication failed", true);
        return;
      }
      resent = true;
      exchange.reset();
      continue;
    }
    break;
  }
  if (closed(*state)) return;

  Result result;
  result.statusCode = static_cast<int32_t>(status);
  result.proxySource = decision.proxySource;
  result.proxyUsed = decision.mode == ProxyMode::Environment;
  result.headers = std::move(exchange.headers);
  result.body = std::move(exchange.body);
  state->complete(std::move(result), true);
}

Transport& Transport::instance() {
  static Transport transport;
  return transport;
}

Transport::Transport() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  workers_.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker_main(); });
}

Transport::~Transport() { shutdown(); }

bool Transport::enqueue(const std::shared_ptr<RequestState>& state) {
  {
    std::lock_guard lock(queue_mutex_);
    if (shuttingDown_) return false;
    std::erase_if(live_, [](const std::weak_ptr<RequestState>& entry) { return entry.expired(); });
    live_.push_back(state);
    queue_.push_back(state);
  }
  queue_cv_.notify_one();
  return true;
}

void Transport::shutdown() {
  std::vector<std::shared_ptr<RequestState>> live;
  {
    std::lock_guard lock(queue_mutex_);
    if (shuttingDown_ && workers_.empty()) return;
    shuttingDown_ = true;
    for (const auto& entry : live_) {
      if (auto state = entry.lock()) live.push_back(std::move(state));
    }
  }
  for (const auto& state : live) state->cancel();
  live.clear();
  queue_cv_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
  live_.clear();
}

void Transport::worker_main() {
  CURLM* multi = curl_multi_init();
  while (true) {
    std::shared_ptr<RequestState> state;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return shuttingDown_ || !queue_.empty(); });
      if (shuttingDown_) break;
      state = std::move(queue_.front());
      queue_.pop_front();
    }
    // A request that ended in the queue (cancelled, timed out) is not performed.
    if (!state->is_completed()) {
      try {
        if (!multi) throw std::runtime_error("no transfer driver");
        perform_request(state, multi);
      } catch (...) {
        state->fail("ERR_NETWORK", "system HTTP transport failed", true);
      }
    }
    state->cancel_deadline();
  }
  if (multi) curl_multi_cleanup(multi);
}

}  // namespace NodeCompat::SystemHttp
