#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NodeCompat::SystemHttp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as its caller submits it.
struct RequestOptions {
  std::string url;  // absolute http: or https: URL
  std::string method = "GET";
  HeaderList headers;  // in the caller's order, repeated names kept
  std::string body;
  int32_t timeoutMs = 12000;  // the whole request, time in the queue included
  uint64_t maxBytes = 1048576;  // cap on the (decompressed) response body
};

// How a request ended.
struct Result {
  int32_t statusCode = 0;  // 0 when the request failed
  HeaderList headers;      // in the order the server sent them
  std::string body;
  std::string errorCode;  // empty on success
  std::string errorMessage;
  std::string proxySource;  // "env-direct", "env", "system"; empty before the choice
  bool proxyUsed = false;
};

class RequestState;

// The caller's handle of one request. Dropping the last reference cancels the request.
class Request {
 public:
  explicit Request(std::shared_ptr<RequestState> state);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  bool is_ready() const;
  // The result, once; before completion or a second time "ERR_RESULT_NOT_READY".
  Result take_result();
  // Ends the request without calling its completion callback; a callback already
  // running on another thread has returned when this returns.
  void cancel();

 private:
  std::shared_ptr<RequestState> state_;
};

using CompletionCallback = std::function<void()>;

// Queues a request for the transport's workers. Never throws for a bad request: a
// refused one is completed at once (its callback runs before this returns). The
// callback runs at most once, on any thread; it must not touch the request.
std::shared_ptr<Request> submit_request(RequestOptions options, CompletionCallback on_complete);

}  // namespace NodeCompat::SystemHttp
