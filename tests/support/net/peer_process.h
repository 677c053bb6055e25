#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace net_testing {

// A peer program run beside a test on loopback (a python3 socket peer, dnsmasq, openssl,
// tinyproxy), ended with SIGTERM and waited for when the object goes. Its standard output
// is a pipe the test reads lines from.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  // A peer that serves on a port. With `reads_port` the peer names its port as its first
  // line of output; otherwise `port` is the one the caller gave it and the start waits
  // until it accepts. Either wait is bounded by a minute, to end a peer that never starts.
  PeerProcess(const std::vector<std::string>& argv, bool reads_port, int port = 0);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of the peer's output, waiting up to `timeout_ms`; "" on time-out or end.
  std::string read_line(int timeout_ms = 60000);
  void stop();
  pid_t pid() const { return pid_; }

  int port = 0;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// 127.0.0.1:port.
sockaddr_in loopback(int port);

// A UDP or TCP port on 127.0.0.1 that was free a moment ago.
int free_port(int type = SOCK_STREAM);

// The lines of a text file, empty when it does not exist.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace net_testing
