#pragma once

// The records that the server operations of HttpMgr take and give: listen options and
// results, server states, snapshots and addresses, and the result of a response write.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "nodecompat/http_mgr/http_event.h"
#include "nodecompat/http_mgr/http_mgr_types.h"

namespace NodeCompat {

struct HttpListenOptions {
  int32_t backlog = 0;  // 0: the system maximum
  bool ipv6Only = false;
};

enum class HttpListenResult : int32_t { Ok = 0, NotFound = 1, AlreadyListening = 2, Closing = 3, Failed = 4 };

enum class ServerState : int32_t { Created = 0, Listening = 1, Closing = 2, Closed = 3 };

struct ServerSnapshot {
  uint64_t generation = 0;
  bool listening = false;
  bool closing = false;
  HttpServerOptions options;
  HttpListenOptions listenOptions;
  uint64_t connections = 0;
  uint64_t busyConnections = 0;
  uint64_t idleConnections = 0;
  uint64_t activeResponses = 0;
  uint64_t upgradedConnections = 0;
  bool found = false;
};

struct ServerAddress {
  bool ok = false;
  std::string address;
  int32_t port = 0;
  std::string family;
};

struct HttpWriteResult {
  bool accepted = false;
  int32_t token = 0;
  uint64_t bufferedBytes = 0;
};

// The reason phrase of a status code; empty for a code without one.
const char* http_status_reason(int32_t status);

}  // namespace NodeCompat
