#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nodecompat/net/net_mgr.h"
#include "support/net/peer_process.h"

namespace net_test {

using NodeCompat::NetEvent;
using NodeCompat::NetEventKind;

// An opaque owner key with a counting wake callback; the events it gathers across turns,
// and the teardown of everything it owns.
class Owner {
 public:
  Owner();
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  JSContext* key() const { return key_; }
  int wakes() const;

  // Takes events (one turn each time the owner is woken) until `done` holds for what was
  // gathered, or `timeout_ms` passes; returns whether `done` held.
  bool wait_for(const std::function<bool(const std::vector<NetEvent>&)>& done, int timeout_ms = 60000);
  // Waits for an event of `kind` (for `socketId`, when not 0) and returns it.
  NetEvent wait_event(NetEventKind kind, int32_t socketId = 0, int timeout_ms = 60000);
  // One more turn now.
  void take();

  std::vector<NetEvent> events;

 private:
  JSContext* key_;
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  int wakes_ = 0;
};

// The kinds of `events` for one socket, in order.
std::vector<NetEventKind> kinds_of(const std::vector<NetEvent>& events, int32_t socketId);
bool has_kind(const std::vector<NetEvent>& events, NetEventKind kind, int32_t socketId = 0);
std::string kind_name(NetEventKind kind);

// A listening socket on 127.0.0.1 whose backlog is full: connects to it stay unanswered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  // Takes the connection that fills the queue, so the handshake waiting for room gets in on
  // its next try, and answers that connection (-1 when none came within `timeout_ms`).
  int admit_next(int timeout_ms = 60000);

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int refused_port();

// The descriptor of a connected socket, for reading its options back.
int socket_fd(int32_t socketId);

// A python3 peer of tests/evlib/tcp_peer.py in `mode`, and the port it listens on.
struct Peer {
  explicit Peer(const std::string& mode);
  // Any program that prints the port it listens on first.
  explicit Peer(const std::vector<std::string>& argv);
  net_testing::PeerProcess process;
  int port = 0;
};

// A socket of `owner` connected to 127.0.0.1:`port` (Connect and Ready seen).
int32_t connect_to(Owner& owner, int port, NodeCompat::NetSocketOptions options = {});

int32_t listen_on(Owner& owner, const std::string& host, int port, NodeCompat::NetListenOptions options = {});

}  // namespace net_test
