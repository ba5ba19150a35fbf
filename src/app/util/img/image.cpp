/*
 * Answers the per-layout questions (samples per pixel, bytes per sample, alpha, a short name), and
 * the Image constructor uses the first two to size a picture's row length and its pixel storage.
 */
#include "app/util/img/image.hpp"

namespace img {

int Channels(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::kGrey8:
    case PixelLayout::kGrey16:
    case PixelLayout::kPalette8:
      return 1;
    case PixelLayout::kRGB8:
    case PixelLayout::kRGB16:
      return 3;
    case PixelLayout::kRGBA8:
    case PixelLayout::kRGBA16:
      return 4;
  }
  // Reached only by a value outside the listed layouts, which then counts as one channel.
  return 1;
}

int BytesPerSample(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::kGrey16:
    case PixelLayout::kRGB16:
    case PixelLayout::kRGBA16:
      return 2;
    default:
      return 1;
  }
}

bool HasAlpha(PixelLayout layout) noexcept {
  return layout == PixelLayout::kRGBA8 || layout == PixelLayout::kRGBA16;
}

const char* Name(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::kGrey8: return "grey8";
    case PixelLayout::kGrey16: return "grey16";
    case PixelLayout::kRGB8: return "rgb8";
    case PixelLayout::kRGBA8: return "rgba8";
    case PixelLayout::kRGB16: return "rgb16";
    case PixelLayout::kRGBA16: return "rgba16";
    case PixelLayout::kPalette8: return "palette8";
  }
  return "?";
}

// Storage is counted in 16-bit units and rounded up, so an odd byte total still fits: a 3 × 1
// kGrey8 image has 3 bytes of rows and gets 2 units.
Image::Image(std::uint32_t width, std::uint32_t height, PixelLayout layout)
    : width_(width),
      height_(height),
      layout_(layout),
      rowBytes_(std::size_t{width} * static_cast<std::size_t>(Channels(layout) * BytesPerSample(layout))),
      samples_((rowBytes_ * height + 1) / 2) {}

}  // namespace img
