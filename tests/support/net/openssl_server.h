#pragma once

#include <string>
#include <vector>

#include "support/net/peer_process.h"

namespace net_testing {

// `openssl s_server` on 127.0.0.1, at a port the kernel picks, with `args` after the
// address. Ready when constructed: the server names its port in an "ACCEPT 127.0.0.1:<port>"
// line once it listens, so no other program can take the port first and nobody polls it.
// A server that never names one fails the test and leaves `port` at -1.
struct OpensslServer {
  explicit OpensslServer(const std::vector<std::string>& args);
  PeerProcess process;
  int port = -1;
};

}  // namespace net_testing
