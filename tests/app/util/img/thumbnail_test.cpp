/*
 * Tests img::MakeThumbnail and the PNG and JPEG decoders behind it, using images built by the
 * fixtures. Areas covered: size fitting, detection by content rather than name, refusal of
 * non-regular files, and the layout and encoded PNG type each kind of source yields. Also covered:
 * conversions such as low-depth grey, tRNS keys and CMYK, and equality of interlaced, progressive
 * and threaded results with their plain twins. Error messages for truncated, damaged and oversized
 * files are checked, as are peak memory, measured in the thumbnail_peak helper process, and the
 * limit on concurrent thumbnails. Most tests encode a fixture, pass the bytes through
 * fixtures::Thumbnail, and inspect the returned Image or its re-encoded PNG header.
 */
#include "app/util/img/thumbnail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/util/img/input_file.hpp"
#include "app/util/img/jpeg_decode.hpp"
#include "app/util/img/png_decode.hpp"
#include "app/util/img/png_encode.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "thumbnail_fixtures.hpp"

namespace {

using fixtures::Thumbnail;
using img::Image;
using img::PixelLayout;
using img::Size;

// Per the table, the longer side becomes 400 and the other is scaled and rounded, never below 1.
// Images within 400 are unchanged. For example, 450x1000 gives 450*400/1000 = 180, and 5000x3
// gives 0.24, which is raised to 1.
TEST(FitThumbnailSize, Table) {
  const struct {
    Size in;
    Size want;
  } cases[] = {
      {{1000, 500}, {400, 200}}, {{500, 1000}, {200, 400}}, {{401, 401}, {400, 400}}, {{450, 1000}, {180, 400}},
      {{5000, 3}, {400, 1}},     {{3, 5000}, {1, 400}},     {{400, 401}, {399, 400}}, {{400, 400}, {400, 400}},
      {{1, 1}, {1, 1}},          {{399, 17}, {399, 17}},    {{65535, 65535}, {400, 400}}, {{1, 65535}, {1, 400}},
      {{800, 1001}, {320, 400}},  // rounded at each step: 1001→500, then 800→320 (not 319)
  };
  for (const auto& c : cases) {
    const Size got = img::FitThumbnailSize(c.in);
    EXPECT_EQ(got, c.want) << c.in.Width << "x" << c.in.Height << " gave " << got.Width << "x" << got.Height;
  }
}

// Files that are neither PNG nor JPEG by content, whatever their names.
TEST(MakeThumbnail, UnknownContentIsUnknownFormat) {
  // Explicit lengths keep embedded zero bytes in the strings. The names' extensions are chosen to
  // disagree with, or not matter to, the content.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"gif.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13)},
      {"gif-named.png", std::string("GIF87a\x01\x00\x01\x00\x00\x00\x00;", 13)},
      {"bmp.bmp", "BM\x3a\x00\x00\x00"},
      {"garbage.jpg", "this is not an image at all"},
      {"empty.png", ""},
      {"one-byte.jpg", "\xff"},
      {"png-prefix.png", "\x89PNG"},  // the signature is eight bytes, not four
      {"png-bad-ending.png", std::string("\x89PNG\r\n\x1a\x00rest", 12)},
  };
  for (const auto& c : cases) {
    auto got = Thumbnail(c.bytes, c.name);
    EXPECT_TRUE(got.Err().Is("image: unknown format")) << c.name << ": " << got.Err().Message();
    // A failed result also carries an empty image.
    EXPECT_TRUE(got.Value().Empty()) << c.name;
  }
}

TEST(MakeThumbnail, MissingFileGivesTheOpenError) {
  testing_support::TempDir dir;
  const std::string path = dir / "missing.png";
  auto got = img::MakeThumbnail(path);
  // The expected text comes from the same util::Error::Errno helper, so the check holds whatever
  // wording the system gives for ENOENT.
  EXPECT_EQ(got.Err().Message(), util::Error::Errno("open", path, ENOENT).Message());
}

TEST(MakeThumbnail, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "real.png", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0644), 0);
  // The symlink points at a regular file, yet the loop expects it to be refused too, so links are
  // not followed.
  ASSERT_EQ(::symlink((dir / "real.png").c_str(), (dir / "link.png").c_str()), 0);
  ::alarm(20);  // blocking on the FIFO fails instead of hanging
  for (const std::string& path : {dir.path(), dir / "fifo.png", dir / "link.png"}) {
    EXPECT_EQ(img::MakeThumbnail(path).Err().Message(), "open " + path + ": not a regular file");
  }
  ::alarm(0);
}

// JPEG bytes under a .png name and PNG bytes under a .jpg name. The layouts, RGB16 for colour JPEG
// and Grey8 for grey PNG, show which decoder ran.
TEST(MakeThumbnail, DecodesByContentNotName) {
  auto jpeg = Thumbnail(fixtures::EncodeJPEG(fixtures::PhotoJPEG(30, 20)), "photo.png");
  ASSERT_TRUE(jpeg.Ok()) << jpeg.Err().Message();
  EXPECT_EQ(jpeg.Value().Layout(), PixelLayout::kRGB16);

  auto png = Thumbnail(fixtures::EncodePNG(fixtures::Gradient(30, 20, PixelLayout::kGrey8)), "picture.jpg");
  ASSERT_TRUE(png.Ok()) << png.Err().Message();
  EXPECT_EQ(png.Value().Layout(), PixelLayout::kGrey8);
}

// What comes out of MakeThumbnail for each kind of source, and what
// PNGImageToBytes makes of that.
struct LayoutCase {
  // Used in INSTANTIATE_TEST_SUITE_P as the test's name suffix.
  const char* name;
  // Produces the encoded source file afresh for each run.
  std::string (*source)();
  // Expected thumbnail dimensions.
  Size size;
  // Expected layout of the thumbnail image.
  PixelLayout layout;
  // colorType, bitDepth and trns are what PNGImageToBytes writes for that thumbnail.
  int colorType;  // of the encoded thumbnail
  int bitDepth;
  bool trns;
};

std::string palettePNG(int colours, std::uint32_t w, std::uint32_t h) {
  return fixtures::EncodePNG(fixtures::Gradient(w, h, PixelLayout::kPalette8, colours));
}

// An RGBA PNG, written with its alpha channel even when every pixel is opaque.
std::string rgba8(bool transparent) {
  Image image = fixtures::Gradient(50, 40, PixelLayout::kRGBA8);
  if (!transparent) {
    for (std::uint32_t y = 0; y < image.Height(); ++y) {
      // The alpha byte of pixel x in an RGBA8 row is at 4x+3.
      for (std::uint32_t x = 0; x < image.Width(); ++x) image.Row(y)[4 * x + 3] = 255;
    }
  }
  // EncodePNG is avoided because, per the rgba8Opaque case, PNGImageToBytes writes an all-opaque
  // RGBA image as colour type 2.
  return fixtures::EncodeRawPNG(fixtures::AsRawPNG(image, false));
}

// Grey values cycle 0..15, so row 0 holds x at columns 0 to 15, and every 7 matches the
// transparency key.
std::string greyTrns() {
  fixtures::RawPNG png;
  png.Width = 20;
  png.Height = 10;
  png.ColorType = 0;
  png.BitDepth = 8;
  png.HasTrns = true;
  png.TrnsKey[0] = 7;
  for (std::uint32_t i = 0; i < png.Width * png.Height; ++i) png.Rows.push_back(static_cast<std::uint8_t>(i % 16));
  return fixtures::EncodeRawPNG(png);
}

// Five colours at 520x60 must be scaled, to 400x46 (60*400/520 = 46.2). Forcing every alpha to 255
// gives an opaque result that encodes as colour type 2.
std::string opaquePalette() {
  Image image = fixtures::Gradient(520, 60, PixelLayout::kPalette8, 5);
  auto palette = image.Palette();
  for (auto& colour : palette) colour.A = 255;
  image.SetPalette(palette);
  return fixtures::EncodePNG(image);
}

// Palettes that fit stay kPalette8 at the smallest depth that holds them: 2 colours → 1 bit, 4 →
// 2, 5 or 16 → 4, 17 → 8. They keep tRNS because Gradient's alphas vary. Scaled palettes become
// kRGBA16, grey with a tRNS key becomes RGBA8, and colour and CMYK JPEGs become RGB16.
const LayoutCase kLayoutCases[] = {
    {"palette2", [] { return palettePNG(2, 30, 7); }, {30, 7}, PixelLayout::kPalette8, 3, 1, true},
    {"palette4", [] { return palettePNG(4, 30, 7); }, {30, 7}, PixelLayout::kPalette8, 3, 2, true},
    {"palette5", [] { return palettePNG(5, 31, 7); }, {31, 7}, PixelLayout::kPalette8, 3, 4, true},
    {"palette16", [] { return palettePNG(16, 33, 9); }, {33, 9}, PixelLayout::kPalette8, 3, 4, true},
    {"palette17", [] { return palettePNG(17, 33, 9); }, {33, 9}, PixelLayout::kPalette8, 3, 8, true},
    {"palette256", [] { return palettePNG(256, 400, 400); }, {400, 400}, PixelLayout::kPalette8, 3, 8, true},
    {"paletteScaledTransparent", [] { return palettePNG(5, 500, 60); }, {400, 48}, PixelLayout::kRGBA16, 6, 16, false},
    {"paletteScaledOpaque", opaquePalette, {400, 46}, PixelLayout::kRGBA16, 2, 16, false},
    {"grey8", [] { return fixtures::EncodePNG(fixtures::Gradient(41, 3, PixelLayout::kGrey8)); }, {41, 3},
     PixelLayout::kGrey8, 0, 8, false},
    {"grey8Scaled", [] { return fixtures::EncodePNG(fixtures::Gradient(800, 3, PixelLayout::kGrey8)); }, {400, 1},
     PixelLayout::kGrey8, 0, 8, false},
    {"grey16", [] { return fixtures::EncodePNG(fixtures::Gradient(41, 3, PixelLayout::kGrey16)); }, {41, 3},
     PixelLayout::kGrey16, 0, 16, false},
    {"grey16Scaled", [] { return fixtures::EncodePNG(fixtures::Gradient(3, 999, PixelLayout::kGrey16)); }, {1, 400},
     PixelLayout::kGrey16, 0, 16, false},
    {"greyTrns", greyTrns, {20, 10}, PixelLayout::kRGBA8, 6, 8, false},
    {"rgb8", [] { return fixtures::EncodePNG(fixtures::Gradient(50, 40, PixelLayout::kRGB8)); }, {50, 40},
     PixelLayout::kRGB8, 2, 8, false},
    {"rgba8Opaque", [] { return rgba8(false); }, {50, 40}, PixelLayout::kRGBA8, 2, 8, false},
    {"rgba8Transparent", [] { return rgba8(true); }, {50, 40}, PixelLayout::kRGBA8, 6, 8, false},
    {"rgba8Scaled", [] { return fixtures::EncodePNG(fixtures::Gradient(401, 500, PixelLayout::kRGBA8)); }, {321, 400},
     PixelLayout::kRGBA8, 6, 8, false},
    {"rgb16Scaled", [] { return fixtures::EncodePNG(fixtures::Gradient(1000, 500, PixelLayout::kRGB16)); }, {400, 200},
     PixelLayout::kRGB16, 2, 16, false},
    {"rgba16", [] { return fixtures::EncodePNG(fixtures::Gradient(20, 20, PixelLayout::kRGBA16)); }, {20, 20},
     PixelLayout::kRGBA16, 6, 16, false},
    {"jpegColour", [] { return fixtures::EncodeJPEG(fixtures::PhotoJPEG(64, 48)); }, {64, 48}, PixelLayout::kRGB16, 2,
     16, false},
    {"jpegColourScaled", [] { return fixtures::EncodeJPEG(fixtures::PhotoJPEG(800, 600)); }, {400, 300},
     PixelLayout::kRGB16, 2, 16, false},
    {"jpegGrey", [] { return fixtures::EncodeJPEG(fixtures::PhotoJPEG(64, 48, 1)); }, {64, 48}, PixelLayout::kGrey8, 0,
     8, false},
    {"jpegGreyScaled", [] { return fixtures::EncodeJPEG(fixtures::PhotoJPEG(403, 1207, 1)); }, {133, 400},
     PixelLayout::kGrey8, 0, 8, false},
    {"jpegCMYK", [] { return fixtures::EncodeJPEG(fixtures::PhotoJPEG(64, 48, 4)); }, {64, 48}, PixelLayout::kRGB16, 2,
     16, false},
    {"jpegCMYKScaled", [] { return fixtures::EncodeJPEG(fixtures::PhotoJPEG(801, 480, 4)); }, {400, 239},
     PixelLayout::kRGB16, 2, 16, false},
};

class ThumbnailLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(ThumbnailLayout, LayoutAndEncodedColourType) {
  const LayoutCase& c = GetParam();
  auto thumb = Thumbnail(c.source());
  ASSERT_TRUE(thumb.Ok()) << thumb.Err().Message();
  const Image& image = thumb.Value();
  EXPECT_EQ(image.Dimensions(), c.size) << image.Width() << "x" << image.Height();
  EXPECT_EQ(image.Layout(), c.layout) << img::Name(image.Layout());

  // The thumbnail is re-encoded and its header read back, checking that the stored PNG agrees with
  // the image.
  auto encoded = img::PNGImageToBytes(image);
  ASSERT_TRUE(encoded.Ok()) << encoded.Err().Message();
  const std::string png(encoded.Value().begin(), encoded.Value().end());
  const fixtures::PNGHeader header = fixtures::ReadPNGHeader(png);
  EXPECT_EQ(header.Width, c.size.Width);
  EXPECT_EQ(header.Height, c.size.Height);
  EXPECT_EQ(header.ColorType, c.colorType);
  EXPECT_EQ(header.BitDepth, c.bitDepth);
  EXPECT_EQ(fixtures::HasChunk(png, "tRNS"), c.trns);
}

// gtest requires each name to be unique and made of letters, digits and underscores, so new cases
// need such names.
INSTANTIATE_TEST_SUITE_P(Sources, ThumbnailLayout, testing::ValuesIn(kLayoutCases),
                         [](const testing::TestParamInfo<LayoutCase>& param) { return std::string(param.param.name); });

// Grey below 8 bits is stretched to the full 8-bit range.
TEST(MakeThumbnail, LowBitDepthGreyIsStretched) {
  for (int depth : {1, 2, 4}) {
    fixtures::RawPNG png;
    png.Width = 16;
    png.Height = 1;
    png.ColorType = 0;
    png.BitDepth = depth;
    png.Rows.assign(png.RowBytes(), 0);
    // The last pixel takes the highest value, the first stays 0.
    png.Rows.back() = static_cast<std::uint8_t>((1 << depth) - 1);
    auto thumb = Thumbnail(fixtures::EncodeRawPNG(png));
    ASSERT_TRUE(thumb.Ok()) << depth << ": " << thumb.Err().Message();
    ASSERT_EQ(thumb.Value().Layout(), PixelLayout::kGrey8);
    EXPECT_EQ(thumb.Value().Row(0)[0], 0) << depth;
    EXPECT_EQ(thumb.Value().Row(0)[15], 255) << depth;
  }
}

TEST(MakeThumbnail, GreyTrnsKeyBecomesTransparent) {
  auto thumb = Thumbnail(greyTrns());
  ASSERT_TRUE(thumb.Ok()) << thumb.Err().Message();
  const Image& image = thumb.Value();
  for (std::uint32_t x = 0; x < 16; ++x) {
    // Only pixel 7 matches the key of 7, so only its alpha drops to 0.
    EXPECT_EQ(fixtures::Sample(image, x, 0, 3), x == 7 ? 0u : 255u) << x;
    // The grey value lands unchanged in channel 0.
    EXPECT_EQ(fixtures::Sample(image, x, 0, 0), x) << x;
  }
}

// CMYK JPEGs come out as the colour they print as. A pure red is C=0 M=Y=1
// K=0; with the Adobe marker the samples are stored inverted. YCCK, the usual
// form of CMYK photos, is CMYK with the colours in YCbCr, always with the marker.
TEST(MakeThumbnail, CMYKJPEGBecomesColour) {
  const struct {
    const char* name;
    bool adobe, ycck;
  } storages[] = {{"cmyk adobe", true, false}, {"cmyk plain", false, false}, {"ycck", true, true}};
  for (const auto& s : storages) {
    // 48 fits as is, while 900 must be scaled to 400x18, so both paths see each storage.
    for (std::uint32_t width : {48u, 900u}) {
      fixtures::JPEG j;
      j.Width = width;
      j.Height = 40;
      j.Components = 4;
      j.AdobeMarker = s.adobe;
      j.YCCK = s.ycck;
      const std::uint8_t red[4] = {0, 255, 255, 0};
      for (std::uint32_t i = 0; i < j.Width * j.Height; ++i) {
        // YCCK also sets the Adobe marker, so its samples are given inverted as well.
        for (int c = 0; c < 4; ++c) j.Pixels.push_back(s.adobe ? static_cast<std::uint8_t>(255 - red[c]) : red[c]);
      }
      auto thumb = Thumbnail(fixtures::EncodeJPEG(j));
      ASSERT_TRUE(thumb.Ok()) << s.name << ": " << thumb.Err().Message();
      const Image& image = thumb.Value();
      ASSERT_EQ(image.Layout(), PixelLayout::kRGB16) << s.name;
      // The centre pixel avoids edge effects of compression and scaling.
      const std::uint32_t x = image.Width() / 2, y = image.Height() / 2;
      // The 0x0800 margins allow for JPEG loss, while still telling red from any other colour.
      EXPECT_GT(fixtures::Sample(image, x, y, 0), 0xF800u) << s.name << " width " << width;
      EXPECT_LT(fixtures::Sample(image, x, y, 1), 0x0800u) << s.name << " width " << width;
      EXPECT_LT(fixtures::Sample(image, x, y, 2), 0x0800u) << s.name << " width " << width;
    }
  }
}

// A colour JPEG that fits is widened to 16 bits exactly (v × 257), so its
// thumbnail holds the decoder's 8-bit values.
TEST(MakeThumbnail, SmallColourJPEGWidensExactly) {
  auto thumb = Thumbnail(fixtures::EncodeJPEG(fixtures::PhotoJPEG(40, 30)));
  ASSERT_TRUE(thumb.Ok()) << thumb.Err().Message();
  for (std::uint32_t y = 0; y < 30; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      // Every sample being a multiple of 257 means each came from an 8-bit value v as v*257. For
      // example, 200 becomes 51400.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(fixtures::Sample(thumb.Value(), x, y, c) % 257, 0u);
    }
  }
}

// Interlacing changes only the order in which rows arrive.
TEST(MakeThumbnail, InterlacedDecodesLikeItsTwin) {
  std::vector<std::pair<std::string, fixtures::RawPNG>> twins;
  for (PixelLayout layout : {PixelLayout::kGrey8, PixelLayout::kGrey16, PixelLayout::kRGB8, PixelLayout::kRGBA16}) {
    for (Size size : {Size{37, 23}, Size{523, 61}, Size{5, 450}}) {
      twins.emplace_back(std::string(img::Name(layout)) + " " + std::to_string(size.Width) + "x" +
                             std::to_string(size.Height),
                         fixtures::AsRawPNG(fixtures::Gradient(size.Width, size.Height, layout), false));
    }
  }
  // Packed palette and grey with alpha, at sizes that are not multiples of 8.
  for (Size size : {Size{13, 9}, Size{421, 11}}) {
    fixtures::RawPNG palette;
    palette.Width = size.Width;
    palette.Height = size.Height;
    palette.ColorType = 3;
    palette.BitDepth = 4;
    // Sixteen entries with alphas i*17, running from 0 to 255, so a depth-4 index of any value is
    // valid.
    for (int i = 0; i < 16; ++i) {
      palette.Palette.push_back(
          {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 16), 9, static_cast<std::uint8_t>(i * 17)});
    }
    for (std::uint32_t i = 0; i < palette.RowBytes() * size.Height; ++i) {
      // Multiplying by 29 and wrapping to a byte varies both nibbles, so neighbouring indices
      // differ.
      palette.Rows.push_back(static_cast<std::uint8_t>(i * 29));
    }
    twins.emplace_back("palette4 " + std::to_string(size.Width), palette);

    fixtures::RawPNG greyAlpha;
    greyAlpha.Width = size.Width;
    greyAlpha.Height = size.Height;
    greyAlpha.ColorType = 4;
    // BitDepth keeps its default of 8, so each pixel takes two bytes of grey and alpha.
    for (std::uint32_t i = 0; i < greyAlpha.RowBytes() * size.Height; ++i) {
      greyAlpha.Rows.push_back(static_cast<std::uint8_t>(i * 7));
    }
    twins.emplace_back("grey+alpha " + std::to_string(size.Width), greyAlpha);
  }
  for (auto& [name, plain] : twins) {
    // A copy, so the twin differs only in the interlace flag.
    fixtures::RawPNG interlaced = plain;
    interlaced.Interlaced = true;
    const std::string interlacedBytes = fixtures::EncodeRawPNG(interlaced);
    // Without this check the comparison could pass on two plain files.
    ASSERT_TRUE(fixtures::ReadPNGHeader(interlacedBytes).Interlaced) << name;
    auto a = Thumbnail(fixtures::EncodeRawPNG(plain));
    auto b = Thumbnail(interlacedBytes);
    ASSERT_TRUE(a.Ok()) << name << ": " << a.Err().Message();
    ASSERT_TRUE(b.Ok()) << name << ": " << b.Err().Message();
    std::string why;
    EXPECT_TRUE(fixtures::SamePixels(a.Value(), b.Value(), &why)) << name << ": " << why;
  }
}

// Progressive JPEG only reorders the same coefficients, so it decodes to
// exactly the pixels of the baseline file.
TEST(MakeThumbnail, ProgressiveJPEGDecodesLikeBaseline) {
  for (Size size : {Size{120, 90}, Size{810, 333}}) {
    for (int components : {1, 3}) {
      fixtures::JPEG j = fixtures::PhotoJPEG(size.Width, size.Height, components);
      auto baseline = Thumbnail(fixtures::EncodeJPEG(j));
      // The same description with only Progressive flipped keeps pixels and quality identical.
      j.Progressive = true;
      auto progressive = Thumbnail(fixtures::EncodeJPEG(j));
      ASSERT_TRUE(baseline.Ok()) << baseline.Err().Message();
      ASSERT_TRUE(progressive.Ok()) << progressive.Err().Message();
      std::string why;
      EXPECT_TRUE(fixtures::SamePixels(baseline.Value(), progressive.Value(), &why))
          << size.Width << " " << components << ": " << why;
    }
  }
}

// Cutting a file short anywhere gives the decoder's error, never a crash and
// never a half-grey picture passed off as whole.
TEST(MakeThumbnail, TruncatedFilesFail) {
  const struct {
    const char* name;
    std::string bytes;
    const char* prefix;
  } sources[] = {
      {"png small", fixtures::EncodePNG(fixtures::Gradient(60, 50, PixelLayout::kRGB8)), "png: "},
      {"png scaled", fixtures::EncodePNG(fixtures::Gradient(900, 500, PixelLayout::kRGBA8)), "png: "},
      {"png palette", palettePNG(16, 50, 50), "png: "},
      {"jpeg small", fixtures::EncodeJPEG(fixtures::PhotoJPEG(64, 64)), "jpeg: "},
      {"jpeg scaled", fixtures::EncodeJPEG(fixtures::PhotoJPEG(900, 500)), "jpeg: "},
      {"jpeg progressive", [] {
         fixtures::JPEG j = fixtures::PhotoJPEG(500, 450);
         j.Progressive = true;
         return fixtures::EncodeJPEG(j);
       }(), "jpeg: "},
      // Over a megapixel: scaled on a second thread, which must be stopped
      // cleanly when the decoder gives up halfway.
      {"png threaded", fixtures::EncodePNG(fixtures::Gradient(1100, 1000, PixelLayout::kRGB8)), "png: "},
      {"jpeg threaded", fixtures::EncodeJPEG(fixtures::PhotoJPEG(1200, 900)), "jpeg: "},
  };
  for (const auto& s : sources) {
    const std::size_t n = s.bytes.size();
    // The cuts run from the signature alone to within 40 bytes of the end, covering header, data
    // and trailer.
    for (std::size_t keep : {std::size_t{8}, std::size_t{20}, std::size_t{40}, n / 3, n / 2, n - n / 10, n - 40}) {
      auto got = Thumbnail(s.bytes.substr(0, keep));
      EXPECT_FALSE(got.Ok()) << s.name << " cut to " << keep << " of " << n;
      EXPECT_TRUE(got.Err().Message().starts_with(s.prefix))
          << s.name << " cut to " << keep << ": " << got.Err().Message();
    }
  }
}

TEST(MakeThumbnail, DamagedPNGCarriesTheDecoderMessage) {
  std::string png = fixtures::EncodePNG(fixtures::Gradient(60, 50, PixelLayout::kRGB8));
  png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x55);  // inside IDAT: its CRC fails
  auto got = Thumbnail(png);
  EXPECT_TRUE(got.Err().Message().starts_with("png: ")) << got.Err().Message();

  std::string wide = fixtures::EncodePNG(fixtures::Gradient(60, 50, PixelLayout::kRGB8));
  wide[16] = '\x7f';  // width over 2^31 - 1
  got = Thumbnail(wide);
  // The prefix shows the file is refused while its header is read.
  EXPECT_TRUE(got.Err().Message().starts_with("png: read header: ")) << got.Err().Message();
}

// Recoverable JPEG corruption is worked around silently: nothing is printed.
TEST(MakeThumbnail, JPEGWarningsStayOffStandardError) {
  std::string jpeg = fixtures::EncodeJPEG(fixtures::PhotoJPEG(64, 48));
  const std::size_t sos = jpeg.find("\xff\xda");
  ASSERT_NE(sos, std::string::npos);
  jpeg.insert(sos, std::string("\x00\x01\x02", 3));  // extraneous bytes before a marker
  // Standard error is captured only around the thumbnail call, so nothing else lands in printed.
  testing::internal::CaptureStderr();
  auto got = Thumbnail(jpeg);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(printed, "");
}

// Decompression bombs are refused from the header, before pixel memory.
TEST(MakeThumbnail, HugeDimensionsAreRefused) {
  fixtures::JPEG j = fixtures::PhotoJPEG(16, 16);
  std::string jpeg = fixtures::EncodeJPEG(j);
  // PhotoJPEG writes a baseline frame, so a SOF0 marker is expected.
  const std::size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // SOF0: FF C0, length (2), precision (1), height (2), width (2): 30000 each.
  jpeg[sof + 5] = jpeg[sof + 7] = '\x75';
  jpeg[sof + 6] = jpeg[sof + 8] = '\x30';
  auto got = Thumbnail(jpeg);
  // The exact message shows the dimensions are read before any pixel work.
  EXPECT_EQ(got.Err().Message(), "jpeg: image too large (30000x30000)");

  fixtures::RawPNG png;
  png.Width = 70000;
  png.Height = 1;
  png.ColorType = 0;
  png.BitDepth = 1;
  // A 70000-wide depth-1 row is only 8750 bytes, yet the header is refused. The limit is on
  // dimensions, not data size.
  png.Rows.assign(png.RowBytes(), 0);
  got = Thumbnail(fixtures::EncodeRawPNG(png));
  EXPECT_TRUE(got.Err().Message().starts_with("png: read header: ")) << got.Err().Message();
}

// The decoders scale on a second thread for large images; the result must
// not depend on it.
TEST(Decoders, ThreadedScalingMatchesSingleThreaded) {
  // Every source is over a megapixel, so the threaded path has work to do.
  const std::pair<const char*, std::string> sources[] = {
      {"png", fixtures::EncodePNG(fixtures::Gradient(1500, 1100, PixelLayout::kRGB8))},
      {"png16", fixtures::EncodePNG(fixtures::Gradient(1100, 1000, PixelLayout::kRGBA16))},
      {"jpeg", fixtures::EncodeJPEG(fixtures::PhotoJPEG(1600, 1000))},
  };
  testing_support::TempDir dir;
  for (const auto& [name, bytes] : sources) {
    const std::string path = dir / name;
    testing_support::WriteFile(path, bytes);
    Image results[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
      img::DecodeOptions options;
      options.Fit = img::FitThumbnailSize;
      // The two runs differ only in ThreadedFromPixels, 1 in one and UINT64_MAX in the other. Any
      // pixel difference therefore comes from that setting.
      options.ThreadedFromPixels = threaded ? 1 : UINT64_MAX;
      auto file = img::InputFile::Open(path);
      ASSERT_TRUE(file.Ok());
      // The decoder is called directly with the thumbnail fit, bypassing MakeThumbnail.
      auto got = std::string(name) == "jpeg" ? img::DecodeJPEG(file.Value(), options)
                                             : img::DecodePNG(file.Value(), options);
      ASSERT_TRUE(got.Ok()) << name << ": " << got.Err().Message();
      results[threaded] = std::move(got).Value();
    }
    std::string why;
    EXPECT_TRUE(fixtures::SamePixels(results[0], results[1], &why)) << name << ": " << why;
  }
}

// A large interlaced image is read from the passes that make a copy reduced
// 2, 4 or 8 times, still at least twice the thumbnail: a constant stays
// constant and a smooth picture comes out as from its plain twin.
TEST(MakeThumbnail, LargeInterlacedReadsOnlyTheFirstPasses) {
  const struct {
    Size size;
    PixelLayout layout;
    int step;  // the reduction the passes give
  } cases[] = {
      // Long strips keep the pixel count, and the test's time, small.
      {{1700, 150}, PixelLayout::kGrey16, 2},
      {{3300, 220}, PixelLayout::kRGBA8, 4},
      {{6500, 450}, PixelLayout::kGrey8, 8},
      {{450, 6600}, PixelLayout::kRGB16, 8},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(img::Name(c.layout)) + " " + std::to_string(c.size.Width) + "x" +
                             std::to_string(c.size.Height) + " step " + std::to_string(c.step);
    SCOPED_TRACE(name);
    const Size want = img::FitThumbnailSize(c.size);

    // Four values cover every channel count, in the range of the layout.
    const std::vector<std::uint16_t> samples = img::BytesPerSample(c.layout) == 2
                                                   ? std::vector<std::uint16_t>{1000, 40000, 65535, 20000}
                                                   : std::vector<std::uint16_t>{100, 150, 255, 90};
    auto constant = Thumbnail(fixtures::EncodeRawPNG(
        fixtures::AsRawPNG(fixtures::Uniform(c.size.Width, c.size.Height, c.layout, samples), true)));
    ASSERT_TRUE(constant.Ok()) << constant.Err().Message();
    ASSERT_EQ(constant.Value().Dimensions(), want);
    const int channels = img::Channels(c.layout);
    for (std::uint32_t y = 0; y < want.Height; y += 7) {
      for (std::uint32_t x = 0; x < want.Width; x += 5) {
        for (int ch = 0; ch < channels; ++ch) {
          // Exact equality: dropping passes must not change a constant's value.
          ASSERT_EQ(fixtures::Sample(constant.Value(), x, y, ch), samples[static_cast<std::size_t>(ch)])
              << x << "," << y << " channel " << ch;
        }
      }
    }

    const Image gradient = fixtures::Gradient(c.size.Width, c.size.Height, c.layout);
    auto plain = Thumbnail(fixtures::EncodeRawPNG(fixtures::AsRawPNG(gradient, false)));
    auto interlaced = Thumbnail(fixtures::EncodeRawPNG(fixtures::AsRawPNG(gradient, true)));
    ASSERT_TRUE(plain.Ok()) << plain.Err().Message();
    ASSERT_TRUE(interlaced.Ok()) << interlaced.Err().Message();
    ASSERT_EQ(interlaced.Value().Dimensions(), want);
    ASSERT_EQ(interlaced.Value().Layout(), plain.Value().Layout());
    const double full = img::BytesPerSample(c.layout) == 2 ? 65535.0 : 255.0;
    double worst = 0, sumPlain = 0, sumInterlaced = 0;
    for (std::uint32_t y = 0; y < want.Height; ++y) {
      for (std::uint32_t x = 0; x < want.Width; ++x) {
        for (int ch = 0; ch < channels; ++ch) {
          const double a = fixtures::Sample(plain.Value(), x, y, ch), b = fixtures::Sample(interlaced.Value(), x, y, ch);
          worst = std::max(worst, std::abs(a - b));
          sumPlain += a;
          sumInterlaced += b;
        }
      }
    }
    // The grid takes the top-left pixel of each step × step block, which
    // moves the picture by (step − 1) / 2 source pixels: along a ramp, under
    // step / side of its range.
    const double shift = static_cast<double>(c.step) / std::min(c.size.Width, c.size.Height);
    EXPECT_LT(worst / full, shift + 0.002);
    EXPECT_NEAR(sumInterlaced / sumPlain, 1.0, shift / 2);
  }
}

// The memory a thumbnail takes does not grow with an interlaced image: an
// 8192 × 8192 16-bit one is made in a fresh process whose peak stays within
// the thumbnail budget of 64 MiB, half of what the whole picture takes.
TEST(MakeThumbnail, HugeInterlacedStaysWithinItsMemory) {
  testing_support::TempDir dir;
  const std::string path = dir / "huge.png";
  {
    fixtures::RawPNG png;
    png.Width = png.Height = 8192;
    png.ColorType = 0;
    png.BitDepth = 16;
    png.Interlaced = true;
    // 8192 samples of two bytes make each row 16384 bytes, and the whole image 128 MiB.
    png.Rows.resize(png.RowBytes() * png.Height);
    // A ramp across: every row alike, so it compresses fast and small.
    auto* samples = reinterpret_cast<std::uint16_t*>(png.Rows.data());
    // Samples are written in host order, as RawPNG expects at depth 16.
    for (std::uint32_t x = 0; x < png.Width; ++x) samples[x] = static_cast<std::uint16_t>(x * 65535u / (png.Width - 1));
    for (std::uint32_t y = 1; y < png.Height; ++y) {
      std::copy_n(png.Rows.data(), png.RowBytes(), png.Rows.data() + y * png.RowBytes());
    }
    const std::string bytes = fixtures::EncodeRawPNG(png);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A separate process makes VmHWM count only this one thumbnail, not memory left over from
  // earlier tests.
  testing_support::Subprocess run({testing_support::BuildDir() + "/tests/app/util/img/thumbnail_peak", path});
  ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << run.Stderr();
  unsigned w = 0, h = 0;
  double mean = 0;
  long peakKiB = 0;
  // thumbnail_peak prints "WxH mean peakKiB", and all four fields must parse.
  ASSERT_EQ(std::sscanf(run.Stdout().c_str(), "%ux%u %lf %ld", &w, &h, &mean, &peakKiB), 4) << run.Stdout();
  EXPECT_EQ(w, 400u);
  EXPECT_EQ(h, 400u);
  // A full-width ramp averages half of 65535; the tolerance is 0.5% of range.
  EXPECT_NEAR(mean, 32767.5, 65535 * 0.005);
  // 64 MiB expressed in KiB, the unit VmHWM uses.
  EXPECT_LT(peakKiB, 64 * 1024) << "peak " << peakKiB << " KiB";
  std::printf("8192x8192 interlaced 16-bit grey: peak %ld KiB\n", peakKiB);
}

// However many threads ask, at most kThumbnailsAtOnce thumbnails are made
// at once.
TEST(MakeThumbnail, FewAtOnce) {
  testing_support::TempDir dir;
  const std::string path = dir / "g.png";
  // 1200x1200 is over a megapixel, so each call does enough work for the calls to overlap.
  const std::string bytes = fixtures::EncodePNG(fixtures::Gradient(1200, 1200, PixelLayout::kRGB8));
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // ok is atomic because all eight threads add to it at once.
    threads.emplace_back([&] { ok += img::MakeThumbnail(path).Ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  // The peak must show that at least one thumbnail ran and that none went over the limit.
  EXPECT_GE(img::ThumbnailsAtOncePeak(), 1);
  EXPECT_LE(img::ThumbnailsAtOncePeak(), img::kThumbnailsAtOnce);
}

}  // namespace
