#pragma once

// One happening of the native HTTP manager for one owner context. Producers on loop threads
// and script threads queue these per owner; the owner's loop turn takes them all at once.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nodecompat/http_mgr/http_tls_info.h"

struct JSContext;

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
  // The peer ended its data with answers still owed: its owner decides, once the requests
  // before it were handled, whether the connection waits for them.
  ServerInputEnd = 36,
  // The peer of an upgraded socket ended its data (after the data before it).
  UpgradedSocketEnd = 37,
  // The peer of a client request's connection ended its data (before the response end that
  // end may give).
  ClientSocketEnd = 38,
};

using HttpHeaderMap = std::unordered_map<std::string, std::string>;
using HttpHeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpEvent {
  HttpEventType type = HttpEventType::ClientError;
  int32_t requestId = 0;
  int32_t serverId = 0;
  // The server response, or the upgraded socket that replaced it.
  int32_t responseId = 0;
  uint64_t generation = 0;
  uint64_t serverGeneration = 0;
  uint64_t responseGeneration = 0;
  JSContext* owner = nullptr;
  int32_t statusCode = 0;
  std::string statusMessage;
  std::string data;
  HttpHeaderMap headers;
  HttpHeaderPairs rawHeaders;
  std::string errorMessage;
  std::string errorCode;
  // ClientError of a response whose body could not be read: the parser's error, which the
  // request hears while the response is aborted.
  std::string parseErrorCode;
  std::string parseErrorMessage;
  // What the system or the event library gave.
  int32_t nativeError = 0;
  // The script error's errno (a negated errno, as Node reports it on Linux); 0 = none.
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
  // ClientResponse: the request's body had all gone out when its answer came.
  bool requestBodyWhole = false;
  // ClientResponseEnd: the body still goes out; a ClientSocketClose or a ClientError follows.
  // With `answerClosesConnection` (the request or its answer does not keep the connection)
  // only what the script wrote so far is still due.
  bool requestBodyPending = false;
  bool answerClosesConnection = false;
  // A retired pooled socket whose peer ended its data, rather than one the agent let go.
  bool peerEnded = false;
  int32_t agentId = 0;
  int32_t writeId = 0;
  int32_t connectionId = 0;
  uint64_t connectionGeneration = 0;
  uint64_t requestSequence = 0;
  uint64_t byteCount = 0;
  bool ok = true;
  // A connection's close: the peer ended its data first, and the server ended its own side
  // in good order (the end of a finished exchange, not a cut).
  bool inputEnded = false;
  bool outputEnded = false;
  // A request head beyond the connection's request limit: the manager answers it with 503.
  bool overLimit = false;
  std::shared_ptr<const HttpTlsInfo> tls;
};

}  // namespace NodeCompat
