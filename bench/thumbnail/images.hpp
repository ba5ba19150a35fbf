#pragma once
// Photo-like test images for the thumbnail benchmark: smooth gradients with
// noise, written straight to files row by row (never whole in memory).

#include <cstdint>
#include <string>

namespace bench {

// Kinds of test image the benchmark makes.
enum class Kind { kJPEG, kRGB8, kRGBA8, kRGB16 };

// WriteTestImage writes a width × height image of the kind to `path`: a JPEG
// at quality 92 (4:2:0, as cjpeg writes by default) or a PNG at libspng's
// default compression. Returns an empty text, or what went wrong.
std::string WriteTestImage(Kind kind, std::uint32_t width, std::uint32_t height, const std::string& path);

}  // namespace bench
