#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace net_testing {

// A loopback peer started by a test and killed (SIGTERM, then waited for) when the
// object goes. With `reads_port` the peer prints its port as the first line of output;
// otherwise `port` is the one the caller gave it and the start waits until it accepts.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, bool reads_port, int port = 0);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port = 0;

 private:
  pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago.
int free_port();

// The lines of a text file, empty when it does not exist.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace net_testing
