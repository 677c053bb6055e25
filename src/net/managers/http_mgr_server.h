#pragma once

// The server half of the HTTP manager: HTTP and HTTPS servers that listen on their own
// event-loop thread, report connections and requests as events of their owner context,
// write responses, and hand upgraded and CONNECT connections over as raw byte streams.
// Every operation answers at once and never throws; what happens later arrives as events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/managers/http_server_registry.h"

namespace NodeCompat {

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
  std::string cert;
  std::string key;
  std::string ca;
  bool requestCert = false;
  bool rejectUnauthorized = true;
  std::map<std::string, SniContextEntry> sniContexts;
};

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

class HttpMgrServer {
 public:
  // Lifecycle.
  static int32_t CreateServer(void* owner, const HttpServerOptions& options);
  static HttpListenResult ListenServer(int32_t id, const std::string& host, int32_t port,
                                       const HttpListenOptions& listenOptions);
  // 0 closing started, 1 no such server, 2 not listening, 3 already closing.
  static uint32_t CloseServer(int32_t id);
  static ServerAddress GetServerAddress(int32_t id);
  static std::optional<uint64_t> GetServerConnectionCount(int32_t id);
  static ServerSnapshot GetServerSnapshot(int32_t id);
  static bool SetServerTimeout(int32_t id, int32_t ms);
  static bool SetServerRequestTimeout(int32_t id, int32_t ms);
  static bool SetServerHeadersTimeout(int32_t id, int32_t ms);
  static bool SetServerKeepAliveTimeout(int32_t id, int32_t ms);
  static bool SetServerKeepAliveTimeoutBuffer(int32_t id, int32_t ms);
  static bool SetServerMaxRequestsPerSocket(int32_t id, uint64_t count);

  // Connections.
  static bool CloseAllServerConnections(int32_t serverId);
  static bool CloseIdleServerConnections(int32_t serverId);
  static bool CloseServerConnection(int32_t serverId, int32_t connectionId, bool send408,
                                    uint64_t connectionGeneration);

  // Response state and head.
  static bool SetResponseStatus(int32_t id, int32_t status, const std::string& reason);
  static bool SetResponseHeader(int32_t id, const std::string& name, const std::string& value);
  static bool SetResponseHeaderValues(int32_t id, const std::string& name, const std::vector<std::string>& values);
  static bool RemoveResponseHeader(int32_t id, const std::string& name);
  static bool SetResponseSendDate(int32_t id, bool flag);
  static bool AddResponseTrailer(int32_t id, const std::string& name, const std::string& value);

  // Response writing.
  static HttpWriteResult WriteServerResponseWithToken(int32_t id, const std::string& bytes);
  static bool EndServerResponse(int32_t id, const std::string& lastBytes);
  static bool WriteServerInformational(int32_t id, int32_t status,
                                       const std::unordered_map<std::string, std::string>& headers);
  static bool DestroyServerResponse(int32_t id);
  static bool AcquireServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration);
  static void ReleaseServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration);

  // Upgraded sockets.
  static bool DestroyUpgradedSocket(int32_t id);
  static bool PauseUpgradedSocket(int32_t id);
  static bool ResumeUpgradedSocket(int32_t id);
  static bool WriteUpgradedSocket(int32_t id, const std::string& bytes);

  // Owner queues.
  static std::vector<HttpEvent> TakeEvents(void* owner);
  static bool HasPendingEvents(void* owner);
  static int64_t NextTimeoutMs(void* owner);
  // Everything the owner has (every owner's for null); no events follow.
  static void ReleaseOwner(void* owner);
};

// The reason phrase of a status code; empty for a code without one.
const char* http_status_reason(int32_t status);

}  // namespace NodeCompat
