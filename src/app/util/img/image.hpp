#pragma once
// Image: a decoded picture in memory, as the thumbnail maker produces it and
// the PNG encoder consumes it. Pixels are stored row after row with no gaps;
// 16-bit samples are in host byte order; alpha is straight (not
// premultiplied).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace img {

// PixelLayout: how one pixel is stored. Channel order is grey, or R G B, or
// R G B A. kPalette8 holds one 8-bit index per pixel into the image's palette.
enum class PixelLayout : std::uint8_t {
  kGrey8,
  kGrey16,
  kRGB8,
  kRGBA8,
  kRGB16,
  kRGBA16,
  kPalette8,
};

// Channels is the number of samples per pixel (1 for a palette index).
int Channels(PixelLayout layout) noexcept;
// BytesPerSample is 2 for the 16-bit layouts and 1 otherwise.
int BytesPerSample(PixelLayout layout) noexcept;
// HasAlpha tells whether the layout carries an alpha channel of its own.
bool HasAlpha(PixelLayout layout) noexcept;
// Name is a short lower-case text for messages and test names ("rgba16").
const char* Name(PixelLayout layout) noexcept;

// PaletteColor: one palette entry, 8 bits per channel, straight alpha.
struct PaletteColor {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 255;
  friend bool operator==(const PaletteColor&, const PaletteColor&) = default;
};

// Size: a width and a height in pixels.
struct Size {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Image owns its pixels (and, for kPalette8, its palette of at most 256
// colours). The default image is empty: 0 × 0, no pixels. Copyable and
// movable; not safe to change from two threads at once, safe to read from
// any number.
class Image {
 public:
  Image() = default;
  // Makes a width × height image of the given layout with every sample 0.
  // Throws std::bad_alloc when the memory cannot be had.
  Image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

  std::uint32_t Width() const noexcept { return width_; }
  std::uint32_t Height() const noexcept { return height_; }
  Size Dimensions() const noexcept { return {width_, height_}; }
  PixelLayout Layout() const noexcept { return layout_; }
  bool Empty() const noexcept { return width_ == 0 || height_ == 0; }

  // RowBytes is the length of one row in bytes: width × channels × bytes
  // per sample.
  std::size_t RowBytes() const noexcept { return rowBytes_; }

  // Row is the first byte of row y (y < Height()).
  std::uint8_t* Row(std::uint32_t y) noexcept { return bytes() + y * rowBytes_; }
  const std::uint8_t* Row(std::uint32_t y) const noexcept { return bytes() + y * rowBytes_; }

  // Row16 is row y as 16-bit samples; only for the 16-bit layouts.
  std::uint16_t* Row16(std::uint32_t y) noexcept { return samples_.data() + y * (rowBytes_ / 2); }
  const std::uint16_t* Row16(std::uint32_t y) const noexcept { return samples_.data() + y * (rowBytes_ / 2); }

  // Palette is the colour table of a kPalette8 image; empty otherwise.
  const std::vector<PaletteColor>& Palette() const noexcept { return palette_; }
  void SetPalette(std::vector<PaletteColor> palette) { palette_ = std::move(palette); }

 private:
  // The pixels live in 16-bit units so that 16-bit rows are aligned and typed;
  // 8-bit layouts reach the same storage byte-wise.
  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(samples_.data()); }
  const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(samples_.data()); }

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PixelLayout layout_ = PixelLayout::kRGBA8;
  std::size_t rowBytes_ = 0;
  std::vector<std::uint16_t> samples_;
  std::vector<PaletteColor> palette_;
};

}  // namespace img
