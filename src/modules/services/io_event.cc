/*
 * Makes and signals the eventfd that wakes a pipe thread; nothing here reads it back, so its
 * counter stays above zero.
 */
#include "modules/services/io_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Yelt::Process {

platform::FileHandle make_stop_event() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return platform::FileHandle(fd);
}

void signal_stop_event(const platform::FileHandle& event) {
  const uint64_t one = 1;
  // Only an interrupted write is retried; another error ends the loop.
  while (::write(event.fd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace Yelt::Process
