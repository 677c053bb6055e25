#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace process_testing {

// Everything a non-blocking pipe gives until its end (or 10 s pass).
inline std::string read_to_end(int fd) {
  std::string out;
  char chunk[4096];
  for (int rounds = 0; rounds < 1000;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10);
    ++rounds;
  }
  return out;
}

}  // namespace process_testing
