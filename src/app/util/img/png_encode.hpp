#pragma once
// PNG encoding of an Image into memory, with libspng.

#include <cstdint>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/img/image.hpp"

namespace img {

// PNGImageToBytes encodes `image` as a complete PNG file in memory, at zlib's
// default compression level (row filter and match search tuned for photos,
// except for palette images). The PNG's colour type follows the layout:
//   kPalette8           palette of 1, 2, 4 or 8 bits for up to 2, 4, 16 or
//                       256 colours, with tRNS when a colour is not opaque
//   kGrey8 / kGrey16    grey, 8 / 16 bits
//   kRGB8 / kRGBA8      RGB or RGBA, 8 bits
//   kRGB16 / kRGBA16    RGB or RGBA, 16 bits
// An alpha channel is written only when some pixel is not fully opaque.
// Nothing is written anywhere else, so a failure leaves nothing behind; it
// gives "png: <step>: <libspng's message>" (an empty image fails). Thread-safe:
// shares nothing between calls.
util::Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image);

}  // namespace img
