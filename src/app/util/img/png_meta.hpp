#pragma once
// PNG chunks: the reader behind the colour-profile test that picks the
// lossless recompressor, and the chunk record with its editing operations.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace img {

// PNGExistColorProfile walks the chunks of a whole PNG file from offset 8
// and tells whether one of them is "sRGB", "gAMA" or "iCCP" (exact case).
// Stops at the first match, at the first chunk that does not fit, or at the end.
bool PNGExistColorProfile(std::span<const std::uint8_t> bytes);

// PNGIsAnimated tells whether an "acTL" chunk comes before the first "IDAT"
// in the same walk: an animated PNG, whose extra frames only a recompressor
// that keeps every chunk preserves.
bool PNGIsAnimated(std::span<const std::uint8_t> bytes);

}  // namespace img
