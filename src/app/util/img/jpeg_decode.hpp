#pragma once
// JPEG decoding with libjpeg-turbo's libjpeg interface, streamed from the file
// row by row into the scaler. The libjpeg interface (rather than TurboJPEG)
// is used because it hands out rows as they are decoded and shows the Adobe
// marker that tells how CMYK samples are stored.

#include "app/util/error.hpp"
#include "app/util/img/decode_options.hpp"
#include "app/util/img/image.hpp"
#include "app/util/img/input_file.hpp"

namespace img {

// DecodeJPEG decodes the JPEG whose SOI marker starts at `file`'s position,
// baseline or progressive, at full resolution, and scales it to
// options.Fit(size) when that differs from its size. With options.Upright
// the picture comes out turned upright by its EXIF orientation, and Fit is
// given the upright size (a 1000×500 photo marked "turn 90°" fits to
// 200×400). Grey images come out
// kGrey8. Colour images (YCbCr, RGB, and CMYK or YCCK converted to RGB, with
// Adobe-inverted samples recognised) come out kRGB16 whether scaled or not.
// Warnings about recoverable corruption are dropped (never printed); an error
// gives "jpeg: <step>: <libjpeg's message>", a file that ends early included;
// an image larger than kMaxImagePixels gives "jpeg: image too large (WxH)".
// Thread-safe: shares nothing between calls.
util::Result<Image> DecodeJPEG(InputFile& file, const DecodeOptions& options);

}  // namespace img
