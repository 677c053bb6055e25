#pragma once

// Text and file primitives for crash capture. Everything here is async-signal-safe: no
// heap, no locks, no stdio; only fixed buffers and the open/write/close family, so it may
// run inside a fatal-signal handler and on the dump thread while another thread holds
// whatever lock it crashed with.

#include <cstddef>
#include <cstdint>

namespace crash {

// One line of text. The longest line is a history line carrying a full path.
class LineBuf {
 public:
  static constexpr std::size_t kCapacity = 4096 + 1024;

  LineBuf& text(const char* s);  // a null pointer writes "(null)"
  LineBuf& dec(std::uint64_t value);
  LineBuf& hex32(std::uint32_t value);  // "0x%08X"
  LineBuf& hex64(std::uint64_t value);  // "0x%08X%08X", high half first
  LineBuf& local_time();                // now, "YYYY-MM-DD hh:mm:ss.mmm"
  void clear() { size_ = 0; }

  const char* data() const { return buf_; }
  std::size_t size() const { return size_; }

 private:
  LineBuf& put(char c);
  LineBuf& hex_digits(std::uint64_t value, int count);
  char buf_[kCapacity];
  std::size_t size_ = 0;
};

// The local time's offset from UTC, taken once outside any handler (reading the time zone
// takes a lock); LineBuf::local_time adds it to the wall clock.
void set_local_time_offset(long seconds_east_of_utc);

// Writes every byte, retrying short writes and EINTR; false with errno set on failure.
bool write_all(int fd, const void* data, std::size_t size);

// Appends `line` and CR LF to a text file, opened for this one line. A file that is empty
// first receives the UTF-8 byte-order mark. Files are created 0600.
void append_line(const char* path, const LineBuf& line);

}  // namespace crash
