#pragma once

// Conversions between "file:" URLs and POSIX paths. Failures come back as an empty result
// with the message (and the Node error code the script layer raises with it) in the
// caller's strings; nothing here throws.

#include <optional>
#include <string>
#include <string_view>

namespace NodeCompat {

inline constexpr const char* kFileUrlPathCode = "ERR_INVALID_FILE_URL_PATH";
inline constexpr const char* kFileUrlHostCode = "ERR_INVALID_FILE_URL_HOST";

// The path of a file URL: the decoded pathname of a URL whose host is empty or
// "localhost". `code`, when given, receives kFileUrlHostCode for a refused host and
// kFileUrlPathCode for every other failure.
std::optional<std::string> file_url_to_path(std::string_view url, std::string* error = nullptr,
                                            std::string* code = nullptr);
// A "file://" URL for a path, made absolute against the current directory and normalised
// lexically first.
std::optional<std::string> path_to_file_url(std::string_view path, std::string* error = nullptr);
// Percent-decodes a file URL's pathname; an encoded "/" is refused.
std::optional<std::string> decode_file_url_path(std::string_view pathname, std::string* error = nullptr);
// Percent-encodes every byte but ASCII letters, digits and "-./:_~".
std::string encode_file_url_path(std::string_view text);

}  // namespace NodeCompat
