#pragma once
// Images for the thumbnail tests, made in code: patterns as img::Image, and
// encoders for the PNG and JPEG variants that our own encoder never writes
// (low bit depths, grey with tRNS, interlacing, CMYK, progressive JPEG).

#include <cstdint>
#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/img/image.hpp"

namespace fixtures {

// Gradient: smooth ramps, different per channel, over the full range of the
// layout's samples; alpha (if any) ramps too. For kPalette8, indices cycle
// through a palette of `colours` entries whose alphas vary.
img::Image Gradient(std::uint32_t width, std::uint32_t height, img::PixelLayout layout, int colours = 16);

// Uniform: every pixel holds the same samples (for kPalette8 the index 0 of
// a one-colour palette made from the first four values).
img::Image Uniform(std::uint32_t width, std::uint32_t height, img::PixelLayout layout,
                   std::vector<std::uint16_t> samples);

// RawPNG: a PNG described sample by sample. Rows hold PNG-packed samples for
// depths below 8, host-order 16-bit samples at depth 16.
struct RawPNG {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int ColorType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int BitDepth = 8;
  bool Interlaced = false;
  std::vector<std::uint8_t> Rows;          // Height rows of RowBytes() each
  std::vector<img::PaletteColor> Palette;  // for colour type 3; A goes to tRNS
  bool HasTrns = false;                    // colour types 0 and 2: TrnsKey is transparent
  std::uint16_t TrnsKey[3] = {0, 0, 0};

  std::size_t RowBytes() const;
};

// EncodeRawPNG writes the PNG with libspng; throws std::runtime_error on a
// libspng failure (a broken fixture, not a test outcome).
std::string EncodeRawPNG(const RawPNG& png);

// AsRawPNG describes an 8- or 16-bit image (not kPalette8) as a RawPNG of its
// own colour type, so it can be written interlaced.
RawPNG AsRawPNG(const img::Image& image, bool interlaced);

// JPEG: a JPEG described pixel by pixel. Components 1 (grey), 3 (RGB, stored
// as YCbCr) or 4 (CMYK samples as given).
struct JPEG {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int Components = 3;
  std::vector<std::uint8_t> Pixels;  // Width × Components bytes per row
  int Quality = 92;
  bool Progressive = false;
  bool AdobeMarker = true;  // for CMYK: write the Adobe marker (inverted samples)
  bool YCCK = false;        // for CMYK: store as YCCK (needs the Adobe marker to be read back)
};

// EncodeJPEG writes the JPEG with libjpeg; throws std::runtime_error on a
// libjpeg failure.
std::string EncodeJPEG(const JPEG& jpeg);

// NoisyRGB: an RGB8 gradient with noise, like a photo, as JPEG pixels.
JPEG PhotoJPEG(std::uint32_t width, std::uint32_t height, int components = 3);

// EncodePNG is img::PNGImageToBytes as a string; throws on failure.
std::string EncodePNG(const img::Image& image);

// Thumbnail writes `bytes` into a fresh file named `name` and runs
// img::MakeThumbnail on it.
util::Result<img::Image> Thumbnail(const std::string& bytes, const std::string& name = "image");

// SamePixels tells whether two images have the same size, layout, pixels and
// palette; `why` says where they differ.
bool SamePixels(const img::Image& a, const img::Image& b, std::string* why);

// PNGHeader: the IHDR fields of an encoded PNG, and whether it has a chunk.
struct PNGHeader {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int BitDepth = 0;
  int ColorType = 0;
  bool Interlaced = false;
};
PNGHeader ReadPNGHeader(const std::string& png);
bool HasChunk(const std::string& png, const char type[4]);

// Sample reads sample c of pixel (x, y) whatever the sample size.
std::uint32_t Sample(const img::Image& image, std::uint32_t x, std::uint32_t y, int c);

}  // namespace fixtures
