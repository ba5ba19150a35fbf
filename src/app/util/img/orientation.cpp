/*
 * Reads the orientation tag from an EXIF APP1 segment and turns an image upright by it.
 * ExifOrientation looks only at IFD0, reading through tiffReader, whose reads give nothing rather
 * than pass the block's end, and falls back to 1 on anything unexpected. Orient allocates the
 * upright-sized image and fills it by copying, for each output pixel, the stored pixel its
 * orientation maps to.
 */
#include "app/util/img/orientation.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace img {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

// tiffReader reads integers of one byte order from a TIFF block, every read
// bounds-checked.
struct tiffReader {
  std::span<const std::uint8_t> data;
  bool little;

  std::optional<std::uint32_t> u16(std::size_t at) const {
    // Testing `at > size` first keeps `size - at` from wrapping; with 10 bytes, at 9 leaves 1 and
    // fails.
    if (at > data.size() || data.size() - at < 2) return std::nullopt;
    return little ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    // Little-endian keeps the high half at at+2: bytes 08 00 00 00 give lo 8, hi 0, so 8.
    const auto hi = u16(at + (little ? 2 : 0));
    const auto lo = u16(at + (little ? 0 : 2));
    if (!hi || !lo) return std::nullopt;
    return *hi << 16 | *lo;
  }
};

}  // namespace

int ExifOrientation(std::span<const std::uint8_t> app1) noexcept {
  static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < sizeof kExif || !std::equal(std::begin(kExif), std::end(kExif), app1.begin())) return 1;
  const auto tiff = app1.subspan(sizeof kExif);
  if (tiff.size() < 8) return 1;
  tiffReader r{tiff, false};
  if (tiff[0] == 'I' && tiff[1] == 'I') r.little = true;
  else if (!(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  if (r.u16(2) != 42u) return 1;
  const auto ifd = r.u32(4);
  if (!ifd) return 1;
  const auto count = r.u16(*ifd);
  if (!count) return 1;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Entries are 12 bytes after the 2-byte count; size_t keeps a file-given offset from wrapping
    // (IFD at 8, entry 1 at 22).
    const std::size_t entry = std::size_t{*ifd} + 2 + std::size_t{i} * 12;
    const auto tag = r.u16(entry);
    if (!tag) return 1;  // the directory runs past the block
    if (*tag != kOrientationTag) continue;
    const auto type = r.u16(entry + 2);
    const auto n = r.u32(entry + 4);
    // A single SHORT sits in the first two bytes of the entry's four-byte value field.
    const auto value = r.u16(entry + 8);
    if (type != kTypeShort || n != 1u || !value || *value < 1 || *value > 8) return 1;
    return static_cast<int>(*value);
  }
  return 1;
}

bool SwapsAxes(int orientation) noexcept { return orientation >= 5 && orientation <= 8; }

Image Orient(Image image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.Empty()) return image;
  const std::uint32_t w = image.Width();
  const std::uint32_t h = image.Height();
  const bool swap = SwapsAxes(orientation);
  Image out(swap ? h : w, swap ? w : h, image.Layout());
  out.SetPalette(image.Palette());
  // Bytes per pixel, so any layout is copied whole.
  const auto pixel = static_cast<std::size_t>(Channels(image.Layout()) * BytesPerSample(image.Layout()));
  // For each pixel (x, y) of the upright picture, the stored pixel it shows.
  for (std::uint32_t y = 0; y < out.Height(); ++y) {
    std::uint8_t* dst = out.Row(y);
    for (std::uint32_t x = 0; x < out.Width(); ++x) {
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // In a 4×2 image, output (0,0) takes stored (0,1): the bottom-left pixel becomes top-left.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(dst + x * pixel, image.Row(sy) + sx * pixel, pixel);
    }
  }
  return out;
}

}  // namespace img
