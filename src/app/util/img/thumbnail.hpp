#pragma once
// Thumbnails: an image file decoded by its content and fitted into a
// 400 × 400 box, for the front end's previews.

#include <cstdint>
#include <string>

#include "app/util/error.hpp"
#include "app/util/img/image.hpp"

namespace img {

// The box a thumbnail fits into, in pixels on each side.
inline constexpr std::uint32_t kThumbnailBox = 400;

// FitThumbnailSize is the size of the thumbnail of a source of the given
// size, in whole numbers: a source within 400 × 400 keeps its size (never
// enlarged); otherwise a side over 400 becomes 400 and the other follows in
// proportion, rounded down and at least 1 (first the width, then, if the
// height is still over 400, the height): 1000×500 → 400×200,
// 450×1000 → 180×400, 5000×3 → 400×1, 400×401 → 399×400.
Size FitThumbnailSize(Size source) noexcept;

// MakeThumbnail reads the image file at `path` and returns it decoded and
// fitted into 400 × 400 (FitThumbnailSize), scaled with a Mitchell–Netravali
// filter; an image that already fits comes back as decoded, unscaled. The
// format is told by the content, never the name: a PNG by its 8-byte
// signature, a JPEG by FF D8 (see DecodePNG and DecodeJPEG for the pixel
// layouts that come out). A JPEG is turned upright by its EXIF orientation,
// and the box applies to the upright picture. Errors: the open error when
// the file cannot be opened ("open P: No such file or directory"); "image:
// unknown format" for anything else, GIF included; the decoder's error for a
// damaged PNG or JPEG. The file is closed on every way out. Thread-safe. At
// most kThumbnailsAtOnce calls work at once in the process; further ones wait
// for a slot (so call it from a thread that may block). A large image is
// scaled on a second thread while it is decoded.
//
// Memory: a PNG takes a few tens of MiB at most whatever its size: it is
// decoded row by row into the scaler (an interlaced one from the passes that
// give a reduced copy, see DecodePNG). A JPEG is decoded row by row too,
// except that a progressive one keeps its coefficients, within the JPEG
// decoder's memory limit.
util::Result<Image> MakeThumbnail(const std::string& path);

// Thumbnails made at once, at most: each holds up to a few tens of MiB and
// a core or two.
inline constexpr int kThumbnailsAtOnce = 2;

// ThumbnailsAtOncePeak is the most MakeThumbnail calls that have worked at
// once since the process started.
int ThumbnailsAtOncePeak() noexcept;

}  // namespace img
