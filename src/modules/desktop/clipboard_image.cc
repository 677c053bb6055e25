#include "modules/desktop/clipboard_image.h"

#include <cstdlib>
#include <cstring>

// The codecs stay private to this file, so another user of the same headers links freely.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace ClipboardImage {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  put16(out, at, v & 0xffff);
  put16(out, at + 2, v >> 16);
}

void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// Whether the bytes are what the decoder takes for a JPEG: 0xFF, any further 0xFF fill
// bytes, then the start-of-image marker.
bool jpeg_signature(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes[0] != 0xFF) return false;
  size_t i = 1;
  while (i < bytes.size() && bytes[i] == 0xFF) ++i;
  return i < bytes.size() && bytes[i] == 0xD8;
}

// The JPEG decoder builds each Huffman table into room for 256 values without checking the
// count the table announces, so a table announcing more would be written past its end.
// Every place the decoder could take for a table is checked first: each 0xFF 0xC4 pair, since
// it resynchronises on any marker. Reads past the end give zeros, as the decoder's do.
bool jpeg_tables_fit(const std::vector<uint8_t>& bytes) {
  const size_t size = bytes.size();
  auto at = [&](size_t i) -> size_t { return i < size ? bytes[i] : 0; };
  for (size_t i = 0; i + 1 < size; ++i) {
    if (bytes[i] != 0xFF || bytes[i + 1] != 0xC4) continue;
    size_t p = i + 2;
    int64_t left = static_cast<int64_t>(at(p) << 8 | at(p + 1)) - 2;
    p += 2;
    while (left > 0 && p < size) {
      const size_t table = at(p++);
      if ((table >> 4) > 1 || (table & 15) > 3) break;  // refused by the decoder itself
      size_t values = 0;
      for (int k = 0; k < 16; ++k) values += at(p++);
      if (values > 256) return false;
      p += values;
      left -= static_cast<int64_t>(17 + values);
    }
  }
  return true;
}

uint32_t le(const std::vector<uint8_t>& bytes, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | bytes[at + i];
  return v;
}

// Whether a BMP holds the pixel rows its header declares. The decoder reads missing bytes
// as zeros, row by row, so a header of a few dozen bytes declaring millions of pixels would
// cost seconds and the whole image's memory before failing. Only uncompressed rows have a
// length the header fixes; other kinds are the decoder's to judge.
bool bmp_rows_present(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') return true;
  if (bytes.size() < 18) return false;
  const uint32_t header = le(bytes, 14, 4);
  uint64_t width = 0, height = 0, bits = 0;
  if (header == 12) {
    if (bytes.size() < 26) return false;
    width = le(bytes, 18, 2);
    height = le(bytes, 20, 2);
    bits = le(bytes, 24, 2);
  } else {
    if (bytes.size() < 34) return false;
    const uint32_t compression = le(bytes, 30, 4);
    if (compression != 0 && compression != 3 && compression != 6) return true;
    width = static_cast<uint32_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(le(bytes, 18, 4)))));
    height = static_cast<uint32_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(le(bytes, 22, 4)))));
    bits = le(bytes, 28, 2);
  }
  const uint64_t row = (width * bits + 31) / 32 * 4;
  if (height > 0 && row > bytes.size()) return false;  // also keeps the product below in range
  return 14 + uint64_t{header} + row * height <= bytes.size();
}

}  // namespace

bool size_ok(int64_t width, int64_t height) {
  return width > 0 && height > 0 && kMaxPixels / height >= width;
}

bool is_png(const std::vector<uint8_t>& bytes) {
  static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

std::optional<Rgba> decode(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  if (jpeg_signature(bytes) && !jpeg_tables_fit(bytes)) return std::nullopt;
  if (!bmp_rows_present(bytes)) return std::nullopt;
  const auto* data = bytes.data();
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &channels) || !size_ok(w, h)) return std::nullopt;
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
  if (!pixels) return std::nullopt;
  std::optional<Rgba> out;
  if (size_ok(w, h)) {
    out.emplace();
    out->width = w;
    out->height = h;
    out->pixels.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  }
  stbi_image_free(pixels);
  return out;
}

std::optional<std::vector<uint8_t>> encode_png(const Rgba& image) {
  if (!size_ok(image.width, image.height)) return std::nullopt;
  std::vector<uint8_t> out;
  if (!stbi_write_png_to_func(append, &out, image.width, image.height, 4, image.pixels.data(), image.width * 4) ||
      out.empty())
    return std::nullopt;
  return out;
}

std::vector<uint8_t> encode_bmp(const Rgba& image, bool over_white) {
  const size_t w = static_cast<size_t>(image.width), h = static_cast<size_t>(image.height);
  const size_t pixel_bytes = w * h * 4;
  std::vector<uint8_t> out(14 + 40 + pixel_bytes);
  put16(out, 0, 0x4D42);
  put32(out, 2, static_cast<uint32_t>(out.size()));
  put32(out, 10, 14 + 40);
  put32(out, 14, 40);
  put32(out, 18, static_cast<uint32_t>(w));
  put32(out, 22, static_cast<uint32_t>(h));  // positive: rows run bottom-up
  put16(out, 26, 1);
  put16(out, 28, 32);
  put32(out, 34, static_cast<uint32_t>(pixel_bytes));
  uint8_t* dst = out.data() + 54;
  for (size_t row = h; row-- > 0;) {
    const uint8_t* src = image.pixels.data() + row * w * 4;
    for (size_t x = 0; x < w; ++x, src += 4, dst += 4) {
      const uint32_t a = src[3];
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = src[2 - c];
        dst[c] = over_white ? static_cast<uint8_t>((v * a + 255 * 255 - a * 255 + 127) / 255) : static_cast<uint8_t>(v);
      }
      dst[3] = over_white ? 255 : static_cast<uint8_t>(a);
    }
  }
  return out;
}

void opaque_if_alpha_unset(Rgba& image) {
  for (size_t i = 3; i < image.pixels.size(); i += 4)
    if (image.pixels[i] != 0) return;
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
}

}  // namespace ClipboardImage
