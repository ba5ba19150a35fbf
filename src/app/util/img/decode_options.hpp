#pragma once
// DecodeOptions: what the PNG and JPEG decoders are asked for besides the
// file: the size to scale to, and when to scale on a second thread.

#include <cstdint>

#include "app/util/img/image.hpp"

namespace img {

// Limits that guard against decompression bombs: a small file that claims a
// huge picture. Checked from the header, before any pixel memory is taken.
inline constexpr std::uint32_t kMaxImageSide = 65535;        // pixels on either axis
inline constexpr std::uint64_t kMaxImagePixels = 1ull << 28;  // about 268 megapixels

struct DecodeOptions {
  // Fit maps the decoded size to the size wanted, never larger on either
  // axis; the decoder scales to it while decoding. Null keeps the size.
  Size (*Fit)(Size) = nullptr;
  // A source of at least this many pixels that needs scaling is scaled on a
  // second thread while the first one decodes.
  std::uint64_t ThreadedFromPixels = 1u << 20;
  // Upright turns a JPEG upright by its EXIF orientation (orientation.hpp);
  // Fit is then given the upright size.
  bool Upright = false;
};

}  // namespace img
