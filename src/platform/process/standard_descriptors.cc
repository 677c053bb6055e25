#include "platform/process/standard_descriptors.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

namespace platform::process {

void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Lower descriptors are open by now, so the lowest free number is this one. Read and
    // write, so stdin reads its end and output is dropped; inherited by children as the
    // standard descriptors are.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

}  // namespace platform::process
