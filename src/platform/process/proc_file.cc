/*
 * Loads small kernel text files whole and picks numbers out of them. The text returned by
 * read_proc_file is owned by the caller, while split_lines hands out views into its argument,
 * which must outlive them.
 */
#include "platform/process/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::optional<std::string> read_proc_file(const char* path) {
  constexpr size_t kLimit = 4u << 20;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending, so the text never grows past the limit.
    if (n < 0 || text.size() + static_cast<size_t>(n) > kLimit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    // A final line feed adds no empty line, but inner blank lines stay: "a\n\nb\n" gives "a", "",
    // "b".
    pos = end + 1;
  }
  return lines;
}

std::optional<unsigned long long> proc_field(std::string_view text, std::string_view key) {
  for (const std::string_view line : split_lines(text)) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    const std::string rest(line.substr(key.size() + 1));
    const char* begin = rest.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    // strtoull would accept a minus sign and give 0 for no digits.
    if (*begin < '0' || *begin > '9') return std::nullopt;
    return std::strtoull(begin, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace platform
