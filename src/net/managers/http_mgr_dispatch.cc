// Turning a recorded client request into traffic: the start (private client or agent
// queue), submission as a streaming exchange, the write pump and the finish.

#include <algorithm>

#include "net/managers/http_mgr.h"
#include "net/managers/http_mgr_client.h"
#include "nodecompat/core/wake_registry.h"

namespace NodeCompat {

std::shared_ptr<hv::HttpClient> make_origin_client(const HttpRequest& request) {
  auto client = std::make_shared<hv::HttpClient>(request.host.c_str(), request.port, request.IsHttps() ? 1 : 0);
  http_client_clear_headers(client->handle());
  http_client_set_timeout(client->handle(), 0);
  return client;
}

}  // namespace NodeCompat
