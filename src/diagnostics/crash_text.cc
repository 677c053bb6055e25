/*
 * Formats lines of text in a fixed buffer and appends them to files through direct system calls.
 * The chained LineBuf writers all end in put, and append_line passes the finished buffer to
 * write_all. The only state shared between calls is the UTC offset, so until set_local_time_offset
 * has run, local_time prints UTC.
 */
#include "diagnostics/crash_text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace crash {

namespace {

long g_offset_seconds = 0;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, unsigned* year, unsigned* month, unsigned* day) {
  days += 719468;
  // Eras are 400-year blocks of 146097 days, with years counted from March so that a leap day
  // falls last. Day 0 becomes 719468: era 4, year 369 of the era, day 306, month index 10, giving
  // 1970-01-01.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<unsigned>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

void set_local_time_offset(long seconds_east_of_utc) { g_offset_seconds = seconds_east_of_utc; }

LineBuf& LineBuf::put(char c) {
  // Characters beyond kCapacity are dropped silently, so an overlong line is cut, not overrun. No
  // terminator is stored; readers need size().
  if (size_ < kCapacity) buf_[size_++] = c;
  return *this;
}

LineBuf& LineBuf::text(const char* s) {
  if (!s) s = "(null)";
  while (*s) put(*s++);
  return *this;
}

LineBuf& LineBuf::dec(std::uint64_t value) {
  // The largest 64-bit value has 20 digits. They come out lowest first and are emitted in reverse;
  // the do-while makes 0 print "0".
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) put(digits[--n]);
  return *this;
}

LineBuf& LineBuf::hex_digits(std::uint64_t value, int count) {
  static const char kDigits[] = "0123456789ABCDEF";
  text("0x");
  for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) put(kDigits[(value >> shift) & 0xF]);
  return *this;
}

LineBuf& LineBuf::hex32(std::uint32_t value) { return hex_digits(value, 8); }

LineBuf& LineBuf::hex64(std::uint64_t value) { return hex_digits(value, 16); }

LineBuf& LineBuf::local_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) + g_offset_seconds;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates towards zero, so a time before 1970 needs a borrow: -1 second becomes day
  // -1, 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  unsigned year = 0, month = 0, day = 0;
  civil_from_days(days, &year, &month, &day);
  auto two = [this](std::uint64_t v) {
    if (v < 10) put('0');
    dec(v);
  };
  dec(year);
  put('-');
  two(month);
  put('-');
  two(day);
  put(' ');
  two(static_cast<std::uint64_t>(rest / 3600));
  put(':');
  two(static_cast<std::uint64_t>(rest / 60 % 60));
  put(':');
  two(static_cast<std::uint64_t>(rest % 60));
  put('.');
  const auto ms = static_cast<std::uint64_t>(now.tv_nsec / 1000000);
  // Together with the padding in two, this gives three digits: 7 ms prints "007".
  if (ms < 100) put('0');
  two(ms);
  return *this;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void append_line(const char* path, const LineBuf& line) {
  // Restored on both exits, so code interrupted by a signal handler finds its own errno unchanged.
  const int saved_errno = errno;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    errno = saved_errno;
    return;
  }
  // The mode given to open applies only on creation; this also tightens a file that already
  // existed.
  fchmod(fd, 0600);
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size == 0) write_all(fd, "\xEF\xBB\xBF", 3);
  write_all(fd, line.data(), line.size());
  write_all(fd, "\r\n", 2);
  close(fd);
  errno = saved_errno;
}

}  // namespace crash
