/*
 * Tests PNG encoding by decoding the output again and by reading the header fields of what was
 * written. One test checks that every pixel layout comes back with the same pixels. Others check
 * that alpha is written only when some pixel is not opaque, and that a palette's bit depth follows
 * its colour count. The last test lists images that encoding must refuse, each with an error that
 * starts with "png: ".
 */
#include "app/util/img/png_encode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/img/png_decode.hpp"
#include "support/temp_dir.hpp"
#include "thumbnail_fixtures.hpp"

namespace {

using img::Image;
using img::PixelLayout;

// Decode reads an encoded PNG back at its own size.
util::Result<Image> decode(const std::string& png) {
  // The decoder reads from a file, so the bytes go to a temporary file first; dir lives until the
  // function returns, past the decode.
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "x.png", png);
  auto file = img::InputFile::Open(dir / "x.png");
  // An open failure is passed back as the result's error.
  if (!file.Ok()) return file.Err();
  return img::DecodePNG(file.Value(), {});
}

// Works on its own copy and sets the alpha sample of every pixel to full; it indexes four samples
// per pixel and picks 8- or 16-bit rows from the sample size.
Image opaqueCopy(Image image) {
  const int sample = img::BytesPerSample(image.Layout());
  for (std::uint32_t y = 0; y < image.Height(); ++y) {
    for (std::uint32_t x = 0; x < image.Width(); ++x) {
      if (sample == 2) {
        image.Row16(y)[4 * x + 3] = 0xFFFF;
      } else {
        image.Row(y)[4 * x + 3] = 0xFF;
      }
    }
  }
  return image;
}

// Every layout survives encoding and decoding unchanged, at widths where
// packed palette rows end mid-byte. Opaque RGBA is written without alpha and
// so comes back as RGB.
TEST(PNGImageToBytes, RoundTrip) {
  // Gradient's last argument is the colour count, and 2, 3, 11 and 200 colours need 1, 2, 4 and 8
  // bits. At width 13, one bit per pixel fills 2 bytes with 3 bits to spare, and four bits fill 6½
  // bytes.
  const struct {
    const char* name;
    Image image;
    PixelLayout back;
  } cases[] = {
      {"grey8", fixtures::Gradient(13, 5, PixelLayout::kGrey8), PixelLayout::kGrey8},
      {"grey16", fixtures::Gradient(13, 5, PixelLayout::kGrey16), PixelLayout::kGrey16},
      {"rgb8", fixtures::Gradient(13, 5, PixelLayout::kRGB8), PixelLayout::kRGB8},
      {"rgb16", fixtures::Gradient(13, 5, PixelLayout::kRGB16), PixelLayout::kRGB16},
      {"rgba8", fixtures::Gradient(13, 5, PixelLayout::kRGBA8), PixelLayout::kRGBA8},
      {"rgba16", fixtures::Gradient(13, 5, PixelLayout::kRGBA16), PixelLayout::kRGBA16},
      {"palette1bit", fixtures::Gradient(13, 5, PixelLayout::kPalette8, 2), PixelLayout::kPalette8},
      {"palette2bit", fixtures::Gradient(13, 5, PixelLayout::kPalette8, 3), PixelLayout::kPalette8},
      {"palette4bit", fixtures::Gradient(13, 5, PixelLayout::kPalette8, 11), PixelLayout::kPalette8},
      {"palette8bit", fixtures::Gradient(301, 5, PixelLayout::kPalette8, 200), PixelLayout::kPalette8},
      {"onePixel", fixtures::Gradient(1, 1, PixelLayout::kRGBA16), PixelLayout::kRGBA16},
  };
  for (const auto& c : cases) {
    // Encoding and decoding must both succeed before pixels are compared; why gets the first
    // difference found.
    auto bytes = img::PNGImageToBytes(c.image);
    ASSERT_TRUE(bytes.Ok()) << c.name << ": " << bytes.Err().Message();
    auto back = decode(std::string(bytes.Value().begin(), bytes.Value().end()));
    ASSERT_TRUE(back.Ok()) << c.name << ": " << back.Err().Message();
    // Every case here, the four-channel ones included, must come back in its own layout.
    EXPECT_EQ(back.Value().Layout(), c.back) << c.name;
    std::string why;
    EXPECT_TRUE(fixtures::SamePixels(back.Value(), c.image, &why)) << c.name << ": " << why;
  }
}

TEST(PNGImageToBytes, AlphaOnlyWhenSomePixelIsNotOpaque) {
  for (PixelLayout layout : {PixelLayout::kRGBA8, PixelLayout::kRGBA16}) {
    // A 20×9 gradient with every pixel made opaque.
    const Image opaque = opaqueCopy(fixtures::Gradient(20, 9, layout));
    Image oneClear = opaque;
    if (layout == PixelLayout::kRGBA8) {
      // Only the very last pixel, (19, 8), is made one step short of opaque, so the encoder's
      // search for transparency must reach the end of the image.
      oneClear.Row(8)[4 * 19 + 3] = 254;
    } else {
      oneClear.Row16(8)[4 * 19 + 3] = 65534;
    }
    // Sample bytes times 8: 8 for RGBA8 and 16 for RGBA16.
    const int depth = 8 * img::BytesPerSample(layout);
    const fixtures::PNGHeader a = fixtures::ReadPNGHeader(fixtures::EncodePNG(opaque));
    const fixtures::PNGHeader b = fixtures::ReadPNGHeader(fixtures::EncodePNG(oneClear));
    // PNG colour type 2 is RGB without alpha and 6 is RGB with alpha.
    EXPECT_EQ(a.ColorType, 2) << img::Name(layout);
    EXPECT_EQ(a.BitDepth, depth) << img::Name(layout);
    EXPECT_EQ(b.ColorType, 6) << img::Name(layout);
    EXPECT_EQ(b.BitDepth, depth) << img::Name(layout);

    // The opaque one comes back with the same colour samples.
    auto back = decode(fixtures::EncodePNG(opaque));
    ASSERT_TRUE(back.Ok());
    // Only the three colour channels are compared; the alpha channel was dropped when written.
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(fixtures::Sample(back.Value(), 19, 8, c), fixtures::Sample(opaque, 19, 8, c)) << c;
    }
  }
}

TEST(PNGImageToBytes, PaletteDepthFollowsColourCount) {
  const struct {
    int colours, depth;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}};
  // With 1 or 2 colours the depth is 1, with 3 or 4 it is 2, with 5 to 16 it is 4, and from 17 to
  // 256 it is 8.
  for (const auto& c : cases) {
    Image image = fixtures::Gradient(40, 7, PixelLayout::kPalette8, c.colours);
    auto palette = image.Palette();
    // Every entry is made fully opaque, so no transparency table should be written.
    for (auto& colour : palette) colour.A = 255;
    image.SetPalette(palette);
    const std::string png = fixtures::EncodePNG(image);
    const fixtures::PNGHeader h = fixtures::ReadPNGHeader(png);
    // Colour type 3 is indexed colour.
    EXPECT_EQ(h.ColorType, 3) << c.colours;
    EXPECT_EQ(h.BitDepth, c.depth) << c.colours;
    EXPECT_FALSE(fixtures::HasChunk(png, "tRNS")) << c.colours << ": an opaque palette needs no tRNS";
  }
}

// Refused: an empty image, zero width, a palette layout without a palette, and a palette of 257
// entries.
TEST(PNGImageToBytes, RefusesWhatPNGCannotHold) {
  EXPECT_TRUE(img::PNGImageToBytes(Image()).Err().Message().starts_with("png: "));
  EXPECT_TRUE(img::PNGImageToBytes(Image(0, 5, PixelLayout::kRGB8)).Err().Message().starts_with("png: "));
  Image noPalette(4, 4, PixelLayout::kPalette8);
  EXPECT_TRUE(img::PNGImageToBytes(noPalette).Err().Message().starts_with("png: "));
  Image tooMany(4, 4, PixelLayout::kPalette8);
  tooMany.SetPalette(std::vector<img::PaletteColor>(257));
  EXPECT_TRUE(img::PNGImageToBytes(tooMany).Err().Message().starts_with("png: "));
}

}  // namespace
