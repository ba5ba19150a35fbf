#pragma once
// Recompress: decodes a JPEG and encodes its pixels again with the chosen
// quantisation tables, sampling factors and entropy coding, keeping what
// makes the picture look the same elsewhere: its colour space, its EXIF
// block (APP1, orientation included) and its ICC profile (every APP2 chunk).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "options.hpp"

namespace cjpeg {

// Recompressed is the new JPEG file, or the reason there is none in Error
// (libjpeg's message, one line). Exactly one of the two is non-empty.
struct Recompressed {
  std::vector<std::uint8_t> Jpeg;
  std::string Error;
};

// Recompress works on a whole JPEG file in memory; `input` is only read.
// Any libjpeg warning about the input (a truncated or damaged file) fails
// the run, so a damaged picture is never passed off as a recompressed one;
// the only exception is an unknown JFIF revision, which changes nothing.
// Nothing is written to standard error. Thread-safe: no shared state.
Recompressed Recompress(std::span<const std::uint8_t> input, const Options& opts);

}  // namespace cjpeg
