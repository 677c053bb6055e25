#pragma once

// The part of the HTTP manager's registry that its server half needs: the event record and
// its kinds, the one mutex, the id and generation counters, the owner queues with the push
// that matches events against the tables, and the per-turn take that runs the server sweep.
// Everything here is guarded by `http_mgr_mutex`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace NodeCompat {

enum class HttpEventType : int32_t {
  ClientSocket = 0,
  ClientConnect = 1,
  ClientSocketClose = 2,
  ClientSocketError = 3,
  ClientHeadWritten = 4,
  ClientChunkWritten = 5,
  ClientDrain = 6,
  ClientEndWritten = 7,
  AgentSocketRetired = 8,
  ClientResponse = 9,
  ClientInformation = 10,
  ClientResponseData = 11,
  ClientResponseEnd = 12,
  ClientError = 13,
  ClientTimeout = 14,
  ServerListening = 15,
  ServerConnection = 16,
  ServerRequestHead = 17,
  ServerRequestData = 18,
  ServerRequestEnd = 19,
  ServerRequestAborted = 20,
  ServerRequest = 21,
  ServerConnect = 22,
  ServerUpgrade = 23,
  UpgradedSocketData = 24,
  UpgradedSocketClose = 25,
  ServerWriteDone = 26,
  ServerResponseFinish = 27,
  ServerResponseClosed = 28,
  ServerConnectionClose = 29,
  ServerSocketTimeout = 30,
  ServerClientError = 31,
  ServerDropRequest = 32,
  ServerCloseCheck = 33,
  ServerClose = 34,
  ServerError = 35,
};

// What a TLS connection learned about its peer; shared read-only with the script side.
struct HttpTlsInfo {
  bool encrypted = true;
  bool authorized = false;
  std::string authorizationError;
  std::string servername;
  std::string peerCertificateDer;
};

struct HttpEvent {
  HttpEventType type = HttpEventType::ClientError;
  int32_t requestId = 0;
  int32_t serverId = 0;
  int32_t responseId = 0;
  uint64_t generation = 0;
  uint64_t serverGeneration = 0;
  uint64_t responseGeneration = 0;
  void* owner = nullptr;
  int32_t statusCode = 0;
  std::string statusMessage;
  std::string data;
  std::unordered_map<std::string, std::string> headers;
  std::vector<std::pair<std::string, std::string>> rawHeaders;
  std::string errorMessage;
  std::string errorCode;
  int32_t nativeError = 0;
  int32_t errnoValue = 0;
  std::string syscall;
  std::string address;
  int32_t port = 0;
  std::string detail;
  std::string method;
  std::string url;
  int32_t httpVersionMajor = 1;
  int32_t httpVersionMinor = 1;
  std::string remoteAddress;
  int32_t remotePort = 0;
  std::string localAddress;
  int32_t localPort = 0;
  int32_t family = 0;
  bool reusedSocket = false;
  bool keepSocket = false;
  int32_t agentId = 0;
  int32_t writeId = 0;
  int32_t connectionId = 0;
  uint64_t connectionGeneration = 0;
  uint64_t requestSequence = 0;
  uint64_t byteCount = 0;
  bool ok = true;
  std::shared_ptr<const HttpTlsInfo> tls;
};

namespace HttpRegistry {

extern std::mutex http_mgr_mutex;

// The steady clock in whole milliseconds; every time stamp and deadline of the manager.
int64_t steady_now_ms();
uint64_t next_generation();
int32_t next_server_id();
int32_t next_response_id();
int32_t next_write_id();

// Matches the event against the tables, appends it to its owner's queue and wakes the owner;
// an event for an object that is gone, re-made or foreign is dropped. Takes the mutex.
void push_http_event(HttpEvent event);
// The same for a caller that already holds the mutex: returns the owner to wake (null when
// the event was dropped); the caller wakes it after unlocking.
void* push_http_event_locked(HttpEvent&& event);
void wake_owner(void* owner);

std::vector<HttpEvent> take_owner_queue_locked(void* owner);
bool owner_has_events_locked(void* owner);
void erase_owner_queue_locked(void* owner);

}  // namespace HttpRegistry

}  // namespace NodeCompat
