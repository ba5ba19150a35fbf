#pragma once
// JPEG fixtures for the tests of cjpeg-mod: pictures generated in code,
// encoded with libjpeg in any colour space with extra markers, and a decoder
// that reports what a JPEG file holds (header facts, saved APP1/APP2
// markers, the assembled ICC profile and the pixels in the file's own
// colour space).

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using JpegBytes = std::vector<std::uint8_t>;

// Colour spaces, as libjpeg numbers them (J_COLOR_SPACE), so that this
// header does not need jpeglib.h.
enum class JpegSpace { kGray = 1, kRGB = 2, kYCbCr = 3, kCMYK = 4, kYCCK = 5 };

// RawImage is interleaved 8-bit samples in `space`, row by row.
struct RawImage {
  int Width = 0;
  int Height = 0;
  int Components = 3;
  JpegSpace Space = JpegSpace::kRGB;
  std::vector<std::uint8_t> Pixels;
};

// PhotoLike is a picture with the statistics of a photograph: smooth
// gradients and soft shapes with a little sensor noise; deterministic for a
// seed. RGB, or grey for components 1, or CMYK for components 4.
RawImage PhotoLike(int width, int height, int components, unsigned seed);

struct EncodeOptions {
  int Quality = 95;
  bool Progressive = false;
  // The colour space written to the file; kYCbCr for RGB input by default.
  JpegSpace FileSpace = JpegSpace::kYCbCr;
  // Sampling factors per component; empty for libjpeg's defaults (2x2 luma).
  std::vector<std::pair<int, int>> Sampling;
  // Markers written right after the header markers, in order: {code, data}.
  std::vector<std::pair<int, JpegBytes>> Markers;
  // An ICC profile written as APP2 chunks (split when longer than one marker).
  JpegBytes Icc;
};

// EncodeJpeg encodes the image; fails the current test and returns nothing
// when libjpeg refuses.
JpegBytes EncodeJpeg(const RawImage& image, const EncodeOptions& options);

struct DecodedJpeg {
  std::string Error;  // libjpeg's message when the file cannot be decoded
  int Warnings = 0;
  int Width = 0;
  int Height = 0;
  int Components = 0;
  JpegSpace Space = JpegSpace::kYCbCr;
  bool Progressive = false;
  bool SawJFIF = false;
  bool SawAdobe = false;
  std::vector<std::pair<int, int>> Sampling;
  std::vector<std::vector<int>> QuantTables;  // slots 0..3 in natural order; empty when absent
  std::vector<JpegBytes> App1;                // data of every APP1 marker, in file order
  std::vector<JpegBytes> App2;
  JpegBytes Icc;
  std::vector<std::uint8_t> Pixels;  // in the file's own colour space
};

DecodedJpeg DecodeJpeg(const JpegBytes& bytes);

// MeanAbsDifference compares two sample buffers of equal size.
double MeanAbsDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// ExifWithOrientation is an APP1 payload ("Exif\0\0" and a big-endian TIFF
// structure) holding one Orientation tag.
JpegBytes ExifWithOrientation(int orientation);

// PseudoIcc is `size` bytes that stand for an ICC profile.
JpegBytes PseudoIcc(size_t size);

}  // namespace testing_support
