#pragma once

#include <memory>

#include "evlib/http_message.h"

namespace hv {

class HttpResponseWriter;
struct HttpService;
using HttpResponseWriterPtr = std::shared_ptr<HttpResponseWriter>;

// One request on a server connection: what a context handler and the parser-state hook see.
struct HttpContext {
  HttpService* service = nullptr;
  HttpRequestPtr request;
  HttpResponsePtr response;
  HttpResponseWriterPtr writer;
  void* userdata = nullptr;
};
using HttpContextPtr = std::shared_ptr<HttpContext>;

}  // namespace hv
