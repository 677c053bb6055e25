/*
 * Turns POSIX paths into "file:" URLs and back as text; the file system is asked for nothing but
 * the current directory. Towards a path, the URL is parsed into a record, its scheme and host are
 * checked, and then its pathname is decoded. Towards a URL, the path is made absolute and
 * normalised before it is percent-encoded. The encoder escapes "%" as well, so decoding its output
 * gives back the same bytes.
 */
#include "nodecompat/data/url_file_path.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/hex_digit.h"
#include "nodecompat/data/url_record.h"

namespace NodeCompat {

namespace {

using plim::hex_value;

// T cannot be deduced from the arguments, so callers name it. Either output string may be null,
// and `code` gets kFileUrlPathCode unless the caller passes another text.
template <typename T>
std::optional<T> fail(std::string* error, std::string_view message, std::string* code = nullptr,
                      const char* code_text = kFileUrlPathCode) {
  if (error) *error = message;
  if (code) *code = code_text;
  return std::nullopt;
}

// "." and ".." resolved, runs of "/" collapsed; a trailing "/" of the input is kept.
std::string lexically_normal(std::string_view absolute) {
  // These are views into `absolute`, while the result is built in its own string, so a caller may
  // assign the result back to the argument. "/a/./b//../c/" leaves a and c and gives "/a/c/".
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == std::string_view::npos) end = absolute.size();
    const std::string_view piece = absolute.substr(start, end - start);
    if (piece == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!piece.empty() && piece != ".") {
      segments.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  // With no segments left, as for "/a/..", the result is the root instead of an empty string.
  if (out.empty() || absolute.ends_with('/')) out += '/';
  return out;
}

}  // namespace

std::optional<std::string> decode_file_url_path(std::string_view pathname, std::string* error) {
  std::string out;
  out.reserve(pathname.size());
  for (size_t i = 0; i < pathname.size(); ++i) {
    if (pathname[i] != '%') {
      out += pathname[i];
      continue;
    }
    // An escape takes three bytes counted from the "%", so a trailing "%4" stops here before the
    // digits are read.
    if (pathname.size() - i < 3) return fail<std::string>(error, "URI malformed: incomplete percent escape");
    const int high = hex_value(pathname[i + 1]);
    const int low = hex_value(pathname[i + 2]);
    if (high < 0 || low < 0) return fail<std::string>(error, "URI malformed: invalid percent escape");
    const char byte = static_cast<char>(high * 16 + low);
    // On POSIX only "/" separates; a backslash is an ordinary file-name byte.
    if (byte == '/') return fail<std::string>(error, "File URL path must not include encoded path separators");
    out += byte;
    i += 2;
  }
  return out;
}

std::optional<std::string> file_url_to_path(std::string_view url, std::string* error, std::string* code) {
  const std::optional<UrlRecord> record = parse_url(url);
  if (!record || record->protocol != "file:") {
    return fail<std::string>(error, "The URL must be of scheme file", code);
  }
  if (!record->hostname.empty() && record->hostname != "localhost") {
    return fail<std::string>(error, "File URL host must be \"localhost\" or empty on linux", code, kFileUrlHostCode);
  }
  std::string message;
  // The decoder reports a message but no code, so its failure goes through fail once more to add
  // one.
  std::optional<std::string> path = decode_file_url_path(record->pathname, &message);
  if (!path) return fail<std::string>(error, message, code);
  return path;
}

std::optional<std::string> path_to_file_url(std::string_view path, std::string* error) {
  if (path.find('\0') != std::string_view::npos) return fail<std::string>(error, "Path must not contain NUL bytes");
  std::string absolute(path);
  if (!path.empty() && !path.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return fail<std::string>(error, ec.message());
    // In the root directory this gives "//name"; lexically_normal collapses the double slash.
    absolute = cwd.string() + '/' + absolute;
  }
  if (!absolute.empty()) absolute = lexically_normal(absolute);
  return "file://" + encode_file_url_path(normalize_url_pathname(absolute));
}

std::string encode_file_url_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out += c;
    } else {
      // A negative char would give a negative table index after the shift; as unsigned, byte 0xC3
      // becomes "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace NodeCompat
