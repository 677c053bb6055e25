#pragma once

// The records NetMgr hands to and takes from script contexts.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct JSContext;

namespace NodeCompat {

// A socket address as scripts see it: inet_ntop text, host-order port, family 4, 6 or 0.
struct NetAddress {
  std::string address;
  int32_t port = 0;
  int32_t family = 0;
};

// A failed socket operation. `errorNumber` is always an absolute value; `message` is the
// composed Node message when `code` is set, else the operation's own fallback text.
struct NetError {
  int32_t errorNumber = 0;
  std::string code;
  std::string message;
  std::string syscall;
  std::string address;
  int32_t port = 0;
};

enum class NetEventKind : int32_t {
  Lookup = 0,
  ConnectionAttempt = 1,
  ConnectionAttemptFailed = 2,
  ConnectionAttemptTimeout = 3,
  Connect = 4,
  Ready = 5,
  Data = 6,
  End = 7,
  Finish = 8,
  Close = 9,
  Error = 10,
  Timeout = 11,
  Drain = 12,
  Listening = 13,
  ServerClose = 14,
  Connection = 15,
  Drop = 16,
  WriteDone = 17,
};

// One event for a script context. Which fields a kind sets is told beside the producers.
struct NetEvent {
  NetEventKind kind = NetEventKind::Error;
  int32_t socketId = 0;
  int32_t serverId = 0;
  JSContext* owner = nullptr;
  uint64_t generation = 0;
  uint64_t serverGeneration = 0;
  uint64_t writeId = 0;
  uint64_t writeLength = 0;
  uint64_t bufferSize = 0;
  uint64_t bytesRead = 0;     // a close's final counts
  uint64_t bytesWritten = 0;
  int32_t errorNumber = 0;
  uint8_t hadError = 0;
  uint8_t ok = 1;
  std::string message;
  NetError error;
  std::vector<NetError> nestedErrors;
  NetAddress local;
  NetAddress remote;
  std::string data;
  std::string host;
};

// What a new socket, or every socket a server accepts, starts with.
struct NetSocketOptions {
  uint8_t allowHalfOpen = 0;
  uint8_t pauseOnConnect = 0;
  uint8_t noDelay = 0;
  uint8_t keepAlive = 0;
  int32_t keepAliveInitialDelay = 0;
  uint64_t highWaterMark = 0;  // 0: 16,384
};

struct NetConnectOptions {
  std::string host = "localhost";
  int32_t port = 0;
  int32_t family = 0;  // 0 any, 4 or 6
  std::string localAddress;
  int32_t localPort = 0;
  uint8_t autoSelectFamily = 1;
  int32_t autoSelectFamilyAttemptTimeout = 250;  // ms before the next candidate may start
  int32_t connectTimeout = 0;                    // ms per attempt; 0: the event library's 10,000
};

using NetAddressFilter = std::function<bool(const NetAddress&)>;

struct NetListenOptions {
  std::string host;  // empty: the wildcard addresses
  int32_t port = 0;
  int32_t backlog = 511;
  uint8_t ipv6Only = 0;
  uint8_t reusePort = 0;
};

struct NetWriteResult {
  uint8_t accepted = 0;
  uint8_t belowHighWaterMark = 0;
  uint8_t completedSync = 0;
  uint64_t writeId = 0;
  uint64_t bufferSize = 0;
};

struct NetSocketSnapshot {
  int32_t serverId = 0;
  uint8_t connecting = 0;
  uint8_t connected = 0;
  uint8_t pending = 0;
  uint8_t destroyed = 0;
  uint8_t readable = 0;
  uint8_t writable = 0;
  uint8_t paused = 0;
  uint8_t allowHalfOpen = 0;
  uint8_t noDelay = 0;
  uint8_t keepAlive = 0;
  int32_t keepAliveInitialDelay = 0;
  int64_t timeoutMs = 0;
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  uint64_t bufferSize = 0;
  uint64_t highWaterMark = 0;
  uint64_t generation = 0;
  NetAddress local;
  NetAddress remote;
  std::vector<NetAddress> attemptedAddresses;
  uint8_t found = 0;
};

struct NetServerSnapshot {
  uint8_t listening = 0;
  uint8_t closing = 0;
  uint8_t noConnections = 0;
  uint8_t closed = 0;
  int32_t connections = 0;
  int32_t maxConnections = 0;
  uint64_t generation = 0;
  NetAddress bound;
  uint8_t found = 0;
};

}  // namespace NodeCompat
