/*
 * Moves bytes between callers and the standard descriptors with plain read and write calls. Both
 * functions repeat interrupted calls and wait in poll when a descriptor is non-blocking, so
 * callers see blocking behaviour either way.
 */
#include "platform/process/process_stdio.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace NodeCompat {

std::optional<std::vector<uint8_t>> read_stdin(int32_t fd, uint64_t size, std::error_code& ec) {
  ec.clear();
  if (fd != 0 || size == 0) {
    ec.assign(EINVAL, std::generic_category());
    return std::nullopt;
  }
  // The cap applies before allocation: a size of 5 MiB gets a 1 MiB buffer.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(size, kMaxStdinRead)));
  for (;;) {
    const ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{0, POLLIN, 0};
      // When poll itself fails for another reason, errno is poll's and is what gets reported
      // below.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
}

bool write_stdio(int32_t fd, const uint8_t* data, uint64_t length, std::error_code& ec) {
  ec.clear();
  if ((fd != 1 && fd != 2) || (!data && length > 0)) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  while (length > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<uint64_t>(length, 0x7ffff000u)));
    if (n > 0) {
      // A short write moves on: 4 of 10 bytes written leaves 6 for the next round.
      data += n;
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // A write of 0 sets no errno, so EIO stands in and the loop ends.
    ec.assign(n < 0 ? errno : EIO, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace NodeCompat
