#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace evlib_test {

// A peer program run beside a test (a python3 socket peer, dnsmasq), ended with SIGTERM
// when the object goes. Its standard output is a pipe the test reads lines from.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of the peer's output, waiting up to `timeout_ms`; "" on time-out or end.
  std::string read_line(int timeout_ms = 60000);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// A UDP or TCP port on 127.0.0.1 that was free a moment ago.
int free_port(int type);

}  // namespace evlib_test
