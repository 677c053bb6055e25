/*
 * Moves text, pictures and file lists between scripts and the X11 clipboard. Readers fetch the
 * selection from the desktop service, walk a preference-ordered target list, stop early when
 * gave_up says the owner is hopeless, and convert the first usable answer. Writers reject unusable
 * input before asking for the selection, so a bad argument leaves the clipboard alone, then offer
 * the same content under two targets. Pictures pass through ClipboardImage as decoded pixels, and
 * file lists through the uri_list and parse_uri_list pair. Apart from the constant target lists,
 * nothing is kept here between calls.
 */
#include "modules/desktop/clipboard_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

#include "common/utf.h"
#include "content/vfs.h"
#include "diagnostics/engine_logger.h"
#include "modules/desktop/clipboard_image.h"
#include "modules/desktop/clipboard_module.h"
#include "platform/files/file_handle.h"
#include "platform/x11/desktop_service.h"

namespace ClipboardContents {
namespace {

using platform::x11::ClipboardFormat;
using platform::x11::ClipboardRead;
using platform::x11::ClipboardSelection;
using platform::x11::DesktopService;

// Text targets, most preferred first; the last is Latin-1.
const std::vector<std::string> kTextTargets = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
// Read in this order by get_image, which moves on when a form is absent or does not decode;
// set_image offers only the first two.
const std::vector<std::string> kImageTargets = {"image/png", "image/bmp", "image/jpeg"};
const std::vector<std::string> kFileTargets = {"text/uri-list", "x-special/gnome-copied-files"};
// Tries of an offer of several forms until the server confirms our ownership.
constexpr int kOfferAttempts = 6;

// The selection for reading: starts the desktop service quietly, since a reader without
// a display simply finds nothing.
std::shared_ptr<ClipboardSelection> reader() {
  if (DesktopService::instance().ensure_started() != 0) return nullptr;
  return DesktopService::instance().clipboard();
}

// The selection for writing: needs the service window, whose failure is logged.
std::shared_ptr<ClipboardSelection> writer() {
  if (!ensure_hotkey_window()) return nullptr;
  return DesktopService::instance().clipboard();
}

// With no selection to ask, the answer is false, so a session without a display looks like an
// empty clipboard.
bool offers_any(const std::vector<std::string>& wanted) {
  auto selection = reader();
  return selection && selection->offers_any(wanted);
}

// Whether a failed read ends the search for a usable form: an owner that is too slow or
// sends too much would be as slow or as large in its other forms.
bool gave_up(const ClipboardRead& read, const std::string& target) {
  if (read.status == ClipboardRead::Status::stalled) {
    engine_log()->error("[QjsClipboard] clipboard read of {} gave up: no progress for {} ms", target,
                        ClipboardSelection::kReadStall.count());
    return true;
  }
  // Separate from a stall: an owner that keeps sending small pieces makes progress each time, yet
  // can still run past the total time.
  if (read.status == ClipboardRead::Status::timed_out) {
    engine_log()->error("[QjsClipboard] clipboard read of {} gave up: not complete within {} ms", target,
                        ClipboardSelection::kReadTotal.count());
    return true;
  }
  if (read.status == ClipboardRead::Status::too_large) {
    engine_log()->error("[QjsClipboard] clipboard read of {} gave up: the owner sent more than the limit", target);
    return true;
  }
  // Every other status returns false, success and plain failure alike, so callers must still test
  // ok() before using the bytes.
  return false;
}

// Latin-1 byte values equal their code points, so each byte from 0x80 up becomes exactly two UTF-8
// bytes. For example 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// The characters a URI may carry unescaped, plus '/', which must stay literal to keep separating
// path components. Bytes of 0x80 and above fall outside every range, so non-ASCII names are
// escaped byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Returns -1 for a non-digit, which lets parse_uri_list tell a real escape from a stray percent
// sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the whole of `bytes` to a new or truncated file; a failed PNG write removes the
// file, a failed BMP write leaves what was written.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, bool remove_on_failure) {
  bool opened = false;
  const bool ok = platform::write_regular_file(path, bytes.data(), bytes.size(), 0666, &opened);
  // The opened flag keeps a path that could not be opened from being deleted; only a file this
  // call got as far as opening is removed.
  if (!ok && opened && remove_on_failure) ::unlink(path.c_str());
  return ok;
}

// Folds ASCII letters only, independent of locale, so "shot.PNG" matches. The result picks the
// format in get_image: PNG for this suffix, BMP for any other.
bool ends_with_png(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".png";
}

std::optional<std::string> text_of(const ClipboardRead& read) {
  // Text comes as 8-bit units under a text type; anything else an owner answers with (a
  // number, an atom list) is not text, whatever target it was asked for.
  if (read.format != 8) return std::nullopt;
  // The type in the answer decides the decoding, not the target requested: a STRING reply to a
  // UTF8_STRING request is still converted from Latin-1.
  const bool latin1 = read.type == "STRING";
  if (!latin1 && read.type != "UTF8_STRING" && read.type != "text/plain;charset=utf-8") return std::nullopt;
  // The text ends at its first NUL, as in the clipboard's terminated form.
  const auto end = std::find(read.bytes.begin(), read.bytes.end(), uint8_t{0});
  if (latin1) return latin1_to_utf8(std::vector<uint8_t>(read.bytes.begin(), end));
  std::string text(read.bytes.begin(), end);
  // Ill-formed UTF-8 from another program reads with U+FFFD in place of each bad
  // sequence, never as a lone surrogate in the script's string.
  if (!utf8_is_valid(text)) text = wide_to_utf8(utf8_to_wide(text));
  return text;
}

}  // namespace

std::string get_text() {
  auto selection = reader();
  if (!selection) return {};
  for (const std::string& target : kTextTargets) {
    const ClipboardRead read = selection->read(target);
    if (gave_up(read, target)) return {};
    if (!read.ok()) continue;
    // An empty text counts as an answer and ends the search, so callers cannot tell it from a
    // failed read.
    if (std::optional<std::string> text = text_of(read)) return std::move(*text);
    engine_log()->warn("[QjsClipboard] clipboard owner answered {} with data of type {} (format {}); not text",
                       target, read.type, read.format);
  }
  return {};
}

bool set_text(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  auto selection = writer();
  if (!selection) return false;
  // One immutable buffer is shared by both targets, so a large text is copied once rather than per
  // target.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  return selection->offer({{"UTF8_STRING", bytes}, {"text/plain;charset=utf-8", bytes}}, 1);
}

bool has_text() { return offers_any(kTextTargets); }
bool has_image() { return offers_any(kImageTargets); }
bool has_files() { return offers_any(kFileTargets); }

std::vector<std::string> get_files() {
  auto selection = reader();
  if (!selection) return {};
  for (const std::string& target : kFileTargets) {
    // The read is capped at 64 MiB (64 << 20 = 67108864 bytes); a larger list ends the search
    // through gave_up.
    const ClipboardRead read = selection->read(target, size_t{64} << 20);
    if (gave_up(read, target)) return {};
    // The first readable answer is final, even if it holds no local path and parses to an empty
    // list.
    if (read.ok() && read.format == 8) return parse_uri_list(std::string(read.bytes.begin(), read.bytes.end()));
  }
  return {};
}

// All-zero fields signal failure; a successful result has a positive width and height, since
// decode refuses empty dimensions.
ImageResult get_image(const std::string& path) {
  auto selection = reader();
  if (!selection) return {};
  std::optional<ClipboardImage::Rgba> image;
  for (const std::string& target : kImageTargets) {
    const ClipboardRead read = selection->read(target, ClipboardImage::kMaxFileBytes);
    if (gave_up(read, target)) return {};
    // A failed decode leaves image empty, so the loop goes on to the next target and the check
    // after it catches the case where none worked.
    if (read.ok() && read.format == 8 && (image = ClipboardImage::decode(read.bytes))) break;
  }
  if (!image) return {};
  std::vector<uint8_t> file;
  const bool png = ends_with_png(path);
  if (png) {
    // If every pixel has alpha 0, the alpha is taken as unset and made 255; otherwise the PNG
    // would be fully transparent. The BMP branch keeps the alpha as read.
    ClipboardImage::opaque_if_alpha_unset(*image);
    std::optional<std::vector<uint8_t>> encoded = ClipboardImage::encode_png(*image);
    if (!encoded) return {};
    file = std::move(*encoded);
  } else {
    file = ClipboardImage::encode_bmp(*image, false);
  }
  if (!write_file(path, file, png)) return {};
  return {image->width, image->height, static_cast<int64_t>(std::min<size_t>(file.size(), INT32_MAX))};
}

bool set_image(const std::string& path) {
  std::optional<std::vector<uint8_t>> bytes = load_file_bytes(path);
  if (!bytes) return false;
  // Decoded even when the file is already PNG: this rejects damaged input and supplies the pixels
  // for the BMP form.
  std::optional<ClipboardImage::Rgba> image = ClipboardImage::decode(*bytes);
  if (!image) return false;
  std::vector<uint8_t> png;
  // PNG input is offered byte for byte, without re-encoding; anything else decodable is encoded
  // anew.
  if (ClipboardImage::is_png(*bytes)) {
    png = std::move(*bytes);
  } else if (auto encoded = ClipboardImage::encode_png(*image)) {
    png = std::move(*encoded);
  } else {
    return false;
  }
  // Blended over white with alpha set to 255, so a program that ignores BMP alpha still shows
  // transparent areas as white.
  std::vector<uint8_t> bmp = ClipboardImage::encode_bmp(*image, true);
  // Frees the decoded pixels before the offer, as both encoded forms are complete by now.
  image.reset();
  auto selection = writer();
  if (!selection) return false;
  return selection->offer({{"image/png", std::make_shared<const std::vector<uint8_t>>(std::move(png))},
                           {"image/bmp", std::make_shared<const std::vector<uint8_t>>(std::move(bmp))}},
                          kOfferAttempts);
}

bool set_files(const std::vector<std::string>& paths) {
  std::optional<std::string> list = uri_list(paths);
  if (!list) return false;
  std::string copied = "copy";
  for (size_t start = 0; start != std::string::npos;) {
    const size_t end = list->find("\r\n", start);
    copied += '\n';
    copied += list->substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? end : end + 2;
  }
  auto selection = writer();
  if (!selection) return false;
  return selection->offer(
      {{"text/uri-list", std::make_shared<const std::vector<uint8_t>>(list->begin(), list->end())},
       {"x-special/gnome-copied-files", std::make_shared<const std::vector<uint8_t>>(copied.begin(), copied.end())}},
      kOfferAttempts);
}

// Returns 0 when there is no selection to ask.
uint32_t sequence_number() {
  auto selection = reader();
  return selection ? selection->sequence() : 0;
}

std::optional<std::vector<uint8_t>> load_file_bytes(const std::string& path) {
  int code = 0;
  platform::FileHandle file = platform::open_regular_file(path, O_RDONLY, &code);
  if (file.valid()) {
    platform::FileInfo info;
    if (!file.info(&info, &code) || info.identity.size < 1 || info.identity.size > ClipboardImage::kMaxFileBytes)
      return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(info.identity.size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = file.read(bytes.data() + done, bytes.size() - done, &code);
      // An end of file here means the file shrank after its size was taken; the partial content is
      // discarded rather than returned.
      if (n <= 0) return std::nullopt;
      done += static_cast<size_t>(n);
    }
    return bytes;
  }
  // Only a path missing on disk falls through to the embedded files. One that exists but cannot be
  // opened, for instance for lack of permission, fails instead of being replaced by an embedded
  // file of the same name.
  if (code != ENOENT && code != ENOTDIR) return std::nullopt;
  try {
    vfs::ReadOptions options;
    options.max_output_bytes = ClipboardImage::kMaxFileBytes;
    vfs::SharedReadResult r = vfs::Vfs::GetInstance()->read_shared(vfs::normalize_path(path), options);
    if (r.status != vfs::ReadStatus::ok || !r.bytes || r.bytes->empty()) return std::nullopt;
    return *r.bytes;
  } catch (...) {
    // Any exception from the embedded lookup becomes the ordinary failure value, as callers expect
    // no throw.
    return std::nullopt;
  }
}

std::optional<std::string> uri_list(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxFiles) return std::nullopt;
  // Starts at 1 for the list's final terminator, and each path adds its length plus its own. "/a"
  // and "/bc" count 1 + 3 + 4 = 8 units.
  size_t units = 1;
  std::string out;
  for (const std::string& path : paths) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    units += utf8_utf16_units(path) + 1;
    if (units > kMaxFileListUnits) return std::nullopt;
    // The separator goes between entries only; set_files relies on this, since a trailing one
    // would add an empty line to its copied form.
    if (!out.empty()) out += "\r\n";
    out += "file://";
    // The unsigned type matters: a negative char would shift to a negative index into kHex. A
    // space (0x20) becomes "%20".
    for (unsigned char c : path) {
      if (unreserved(c)) {
        out += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

std::vector<std::string> parse_uri_list(const std::string& text) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Steps past the newline; on an unterminated last line this goes beyond the text size and ends
    // the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest(line);
    if (rest.substr(0, 7) != "file://") continue;  // comments, "copy"/"cut", other schemes
    rest.remove_prefix(7);
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    if (rest.empty() || rest[0] != '/') continue;  // a file on another host
    std::string path;
    bool bad = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      // A percent sign without two hex digits after it is kept literally: "a%20b" becomes "a b",
      // while "50%" stays as it is.
      if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
        const char c = static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
        // An escaped NUL drops the whole path, because system calls would see it cut short and
        // name a different file.
        if (c == '\0') bad = true;
        path += c;
        i += 2;
      } else {
        path += rest[i];
      }
    }
    if (!bad && !path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace ClipboardContents
