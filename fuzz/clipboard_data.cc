// What another application offers on the clipboard: a file list (text/uri-list or the
// copied-files form) or an image in any of the forms the reader decodes. A file list read
// back is one the writer can offer again unchanged; a decoded image is converted to the BMP
// and PNG we offer, and the PNG decodes to the same pixels.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "modules/desktop/clipboard_contents.h"
#include "modules/desktop/clipboard_image.h"

namespace {

// Re-encoding is the slow half; larger images are decoded and converted to BMP only.
constexpr size_t kMaxPngPixels = 256 * 256;

void file_list(const std::string& text) {
  const std::vector<std::string> paths = ClipboardContents::parse_uri_list(text);
  for (const std::string& path : paths) {
    if (path.empty() || path[0] != '/') __builtin_trap();
  }
  const auto offered = ClipboardContents::uri_list(paths);
  if (offered && ClipboardContents::parse_uri_list(*offered) != paths) __builtin_trap();
}

void image(const std::vector<uint8_t>& bytes, bool over_white) {
  auto decoded = ClipboardImage::decode(bytes);
  if (!decoded) return;
  ClipboardImage::Rgba& rgba = *decoded;
  const size_t pixels = static_cast<size_t>(rgba.width) * static_cast<size_t>(rgba.height);
  if (!ClipboardImage::size_ok(rgba.width, rgba.height) || rgba.pixels.size() != pixels * 4) __builtin_trap();
  if (ClipboardImage::encode_bmp(rgba, over_white).size() != 54 + pixels * 4) __builtin_trap();
  if (pixels > kMaxPngPixels) return;
  ClipboardImage::opaque_if_alpha_unset(rgba);
  const auto png = ClipboardImage::encode_png(rgba);
  if (!png) __builtin_trap();
  const auto again = ClipboardImage::decode(*png);
  if (!again || again->width != rgba.width || again->height != rgba.height || again->pixels != rgba.pixels)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plim_fuzz::FuzzInput input(data, size);
  const uint8_t options = input.take_byte();
  if (options & 1) {
    file_list(std::string(input.rest_text()));
  } else {
    const auto rest = input.rest();
    image(std::vector<uint8_t>(rest.begin(), rest.end()), (options & 2) != 0);
  }
  return 0;
}
