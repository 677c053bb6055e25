#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The clipboard's content as scripts see it: text, images and file lists, read from
// whichever client owns the CLIPBOARD selection and offered through the desktop-service
// window. Script thread only; every call answers its failure value instead of throwing.
namespace ClipboardContents {

// At most this many paths in one file list, and this many UTF-16 units in all (each path
// with a terminator, plus one), so a list placed here can be taken by any desktop.
inline constexpr size_t kMaxFiles = 16384;
inline constexpr size_t kMaxFileListUnits = 0x800000;

struct ImageResult {
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes = 0;
};

std::string get_text();
bool set_text(const std::string& text);
bool has_text();
bool has_image();
bool has_files();
std::vector<std::string> get_files();
ImageResult get_image(const std::string& path);
bool set_image(const std::string& path);
bool set_files(const std::vector<std::string>& paths);
uint32_t sequence_number();

// The file's bytes (1 byte to 256 MiB) from disk, else from the embedded file system.
std::optional<std::vector<uint8_t>> load_file_bytes(const std::string& path);
// The text/uri-list form of `paths`; nothing when the list breaks the limits above, a
// path is not absolute or holds a NUL.
std::optional<std::string> uri_list(const std::vector<std::string>& paths);
// The local paths of a text/uri-list (or copied-files) text, in order.
std::vector<std::string> parse_uri_list(const std::string& text);

}  // namespace ClipboardContents
