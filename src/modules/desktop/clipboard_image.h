#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The clipboard's image forms: decoding what other applications offer, the PNG we offer
// and write, and the 32-bit BMP (14-byte file header, 40-byte info header, rows bottom-up).
namespace ClipboardImage {

// Images handled in either direction hold at most this many pixels.
inline constexpr int64_t kMaxPixels = 0x4000000;
// Image files read for the clipboard hold 1 byte to this many.
inline constexpr size_t kMaxFileBytes = size_t{256} << 20;

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, top row first
};

// Positive sizes within kMaxPixels (checked without overflow).
bool size_ok(int64_t width, int64_t height);
// Whether `bytes` start with the PNG signature.
bool is_png(const std::vector<uint8_t>& bytes);
// Decodes PNG, BMP, JPEG and the other stb formats to RGBA; the size is checked before
// any pixel is allocated. Nothing for a bad or oversized image.
std::optional<Rgba> decode(const std::vector<uint8_t>& bytes);
// PNG bytes of the pixels; nothing when encoding fails.
std::optional<std::vector<uint8_t>> encode_png(const Rgba& image);
// A BMP file of the pixels. With `over_white` every pixel is laid over white and made
// opaque (what applications that ignore alpha expect); otherwise alpha is kept.
std::vector<uint8_t> encode_bmp(const Rgba& image, bool over_white);
// Makes every pixel opaque when no pixel has any alpha (a form that leaves alpha unset).
void opaque_if_alpha_unset(Rgba& image);

}  // namespace ClipboardImage
