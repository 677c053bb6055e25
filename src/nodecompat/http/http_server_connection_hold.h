#pragma once

// A counted hold on one server connection while the script handles an event of a request
// on it: whatever the script writes, ends or sends as an informational head meanwhile is
// kept back by the manager until the last hold is given back, so a response issued from a
// 'request' listener goes out after the listener returned.

#include <cstdint>

namespace NodeCompat::Qjs {

class ServerConnectionHold {
 public:
  // Generation 0 matches any connection of that id.
  ServerConnectionHold(int32_t serverId, int32_t connectionId, uint64_t connectionGeneration);
  ~ServerConnectionHold();
  ServerConnectionHold(const ServerConnectionHold&) = delete;
  ServerConnectionHold& operator=(const ServerConnectionHold&) = delete;

  // Whether the connection existed and is held; a hold not taken is not given back.
  bool held() const { return held_; }

 private:
  int32_t serverId_;
  int32_t connectionId_;
  uint64_t connectionGeneration_;
  bool held_;
};

}  // namespace NodeCompat::Qjs
