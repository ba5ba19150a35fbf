#pragma once
// EXIF orientation: how a camera says its picture must be turned to stand
// upright, and the turning itself, so thumbnails look like the original does
// in a browser.
//
// The eight values of the EXIF tag 0x0112, by what the stored picture needs
// to be shown upright: 1 as it is, 2 mirrored left-right, 3 turned 180°,
// 4 mirrored top-bottom, 5 mirrored along the main diagonal (transposed),
// 6 turned 90° clockwise, 7 mirrored along the other diagonal, 8 turned 90°
// anticlockwise. Values 5 to 8 swap width and height.

#include <cstdint>
#include <span>

#include "app/util/img/image.hpp"

namespace img {

// ExifOrientation reads the orientation from the body of an APP1 segment
// ("Exif\0\0" and a TIFF block, in either byte order): tag 0x0112 of IFD0, a
// SHORT. Anything else (another APP1 such as XMP, a truncated block, offsets
// outside it, a wrong type, a value outside 1..8) gives 1. Never reads
// outside `app1`.
int ExifOrientation(std::span<const std::uint8_t> app1) noexcept;

// SwapsAxes tells whether the orientation swaps width and height (5 to 8).
bool SwapsAxes(int orientation) noexcept;

// Orient returns `image` turned and mirrored upright by `orientation`, any
// pixel layout (a palette image keeps its palette); 1 or an unknown value
// returns it unchanged. Throws std::bad_alloc when memory runs out.
Image Orient(Image image, int orientation);

}  // namespace img
