#pragma once

// The option and result records that script-side code exchanges with HttpMgr.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nodecompat/http_mgr/http_event.h"

struct JSContext;

namespace NodeCompat {

// One outgoing request as the script side asked for it.
struct HttpRequestOptions {
  std::string url;     // absolute; must not be empty
  std::string method;  // empty: GET
  HttpHeaderMap headers;
  HttpHeaderPairs rawHeaders;  // order and letter case as the script gave them
  bool setHost = true;
  int32_t timeout = 0;  // idle ms, 0 none
  int32_t agentId = -1;  // -1 the owner's default agent, 0 none, > 0 that agent
  bool customLookup = false;
  uint64_t maxHeaderSize = 0;  // 0 no limit
  int32_t family = 0;          // 0, 4 or 6
  std::string localAddress;
  int32_t localPort = 0;
  std::string servername;
  std::string cert;
  std::string key;
  std::string ca;  // empty: the process trust
  bool rejectUnauthorized = true;
  bool noDelay = true;
  bool keepAlive = false;
  int32_t keepAliveInitialDelay = 0;
};

struct HttpRequestWriteResult {
  bool accepted = false;
  bool writable = false;
  int32_t writeId = 0;
  uint64_t bufferedBytes = 0;
};

struct HttpRequestInfo {
  int32_t id = 0;
  uint64_t generation = 0;
  JSContext* owner = nullptr;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  HttpHeaderPairs rawHeaders;
  bool setHost = true;
  int32_t agentId = -1;
  int32_t timeout = 0;
  bool customLookup = false;
  uint64_t maxHeaderSize = 0;
  std::string poolKey;
  std::string connectAddress;
  int32_t family = 0;
  std::string localAddress;
  int32_t localPort = 0;
  std::string servername;
  std::string cert;
  std::string key;
  std::string ca;
  bool rejectUnauthorized = true;
  bool noDelay = true;
  bool keepAlive = false;
  int32_t keepAliveInitialDelay = 0;
  bool ended = false;
  bool submitted = false;
  bool destroyed = false;
  bool headersLocked = false;
  bool needDrain = false;
  uint64_t bufferedBytes = 0;
  uint64_t pendingDataWrites = 0;
};

// One agent pool's limits. -1 in a socket count means no limit.
struct HttpAgentOptions {
  bool keepAlive = false;
  int64_t maxSockets = -1;
  int64_t maxTotalSockets = -1;
  int64_t maxFreeSockets = 256;
  int32_t scheduling = 1;  // 1 lifo, 0 fifo
  int32_t keepAliveMsecs = 1000;
  int32_t timeout = 0;  // idle ms of a free socket, 0 none
  int32_t agentKeepAliveTimeoutBuffer = 1000;
};

struct HttpAgentOriginCounts {
  std::string origin;
  uint64_t activeSockets = 0;
  uint64_t freeSockets = 0;
  uint64_t totalSockets = 0;
};

struct HttpAgentSnapshot {
  int32_t id = 0;
  uint64_t generation = 0;
  JSContext* owner = nullptr;
  bool destroyed = false;
  bool keepAlive = false;
  int32_t scheduling = 1;
  int64_t maxSockets = -1;
  int64_t maxTotalSockets = -1;
  int64_t maxFreeSockets = 256;
  uint64_t activeSockets = 0;
  uint64_t freeSockets = 0;
  uint64_t totalSockets = 0;
  uint64_t queuedRequests = 0;
  uint64_t originCount = 0;
  int32_t timeout = 0;
  int32_t keepAliveMsecs = 1000;
  std::vector<HttpAgentOriginCounts> origins;  // sorted by origin key
};

// TLS material served for one server name.
struct SniContextEntry {
  std::string servername;  // lower case
  std::string cert;
  std::string key;
  std::string ca;
};

struct HttpServerOptions {
  int32_t timeout = 0;
  int32_t requestTimeout = 300000;
  int32_t headersTimeout = 60000;
  int32_t keepAliveTimeout = 5000;
  int32_t keepAliveTimeoutBuffer = 1000;
  int32_t connectionsCheckingInterval = 30000;
  uint64_t maxRequestsPerSocket = 0;
  bool https = false;
  // How long a TLS peer has to finish its handshake, in ms; no script option sets it.
  int32_t handshakeTimeout = 120000;
  std::string cert;
  std::string key;
  std::string ca;
  bool requestCert = false;
  bool rejectUnauthorized = true;
  // In the order the script gave them; keyed by the lower-case server name.
  std::vector<SniContextEntry> sniContexts;
};

}  // namespace NodeCompat
