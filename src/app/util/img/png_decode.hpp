#pragma once
// PNG decoding with libspng, streamed from the file row by row into the
// scaler, so that a large image is never held whole in memory. An
// interlaced image that is scaled is read only as far as the passes that
// make a copy reduced 8, 4 or 2 times, still at least twice the target's
// size, and that copy is scaled.

#include "app/util/error.hpp"
#include "app/util/img/decode_options.hpp"
#include "app/util/img/image.hpp"
#include "app/util/img/input_file.hpp"

namespace img {

// DecodePNG decodes the PNG whose signature starts at `file`'s position, any
// colour type and bit depth, interlaced or not, and scales it to
// options.Fit(size) when that differs from its size. Without scaling the
// pixels come out as:
//   palette (1–8 bits)            kPalette8, the palette carrying tRNS alpha
//   grey 1–8 bits / 16 bits       kGrey8 (low depths stretched) / kGrey16
//   grey with tRNS, grey + alpha  kRGBA8 / kRGBA16 by bit depth
//   RGB 8 / 16 bits               kRGB8 / kRGB16, or kRGBA8 / kRGBA16 with tRNS
//   RGBA 8 / 16 bits              kRGBA8 / kRGBA16
// Scaling keeps these layouts, except palette images, which come out kRGBA16.
// Gamma and colour chunks are not applied. A damaged or truncated file gives
// "png: <step>: <libspng's message>"; an image larger than kMaxImageSide or
// kMaxImagePixels, "png: image too large (W×H)"; an interlaced image whose
// reduced copy would exceed 48 MiB, "png: interlaced image too large for a
// thumbnail (W×H)" (not reached within those limits); a read error, the operating
// system's error. Thread-safe: shares nothing between calls.
util::Result<Image> DecodePNG(InputFile& file, const DecodeOptions& options);

}  // namespace img
