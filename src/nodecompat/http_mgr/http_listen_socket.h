#pragma once

// The listening socket of an HTTP server, opened step by step so a failure names its step
// and the system's error.

#include <cstdint>
#include <string>

namespace NodeCompat {

struct ListenSocketResult {
  int fd = -1;
  // On failure: the errno (the resolver's failures give ENOTFOUND's and EAI_AGAIN's numbers,
  // negated as scripts see them, see `listen_error_code`).
  int error = 0;
  std::string step;  // "getaddrinfo", "socket", "setsockopt", "bind", "listen"
};

// A non-blocking, close-on-exec listening socket on host:port. Address reuse is on, as Node
// sets it, so a restarted server binds over connections left in TIME_WAIT (a second live
// listener still fails); IPV6_V6ONLY is always set explicitly. A backlog of 0 means SOMAXCONN.
// The socket is closed on every failed step.
ListenSocketResult bind_listen_socket(const std::string& host, int port, int backlog, bool ipv6Only);

// The error code name and the errno value scripts see for a listen failure.
struct ListenErrorCode {
  std::string code;
  int32_t errnoValue = 0;
  std::string detail;
};
ListenErrorCode listen_error_code(const ListenSocketResult& failure);

}  // namespace NodeCompat
