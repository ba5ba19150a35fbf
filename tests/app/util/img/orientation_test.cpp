/*
 * Tests reading the EXIF orientation value, turning pixels for each of the eight orientations, and
 * making JPEG thumbnails stand upright. A helper lays out an APP1 body by hand in either byte
 * order, so tests can break exactly one field at a time. Orient is checked on a 3×2 picture whose
 * pixels are letters, in a one-channel and a four-channel 16-bit layout. The thumbnail tests
 * splice the block into an encoded JPEG right after its first marker and check corner shades and
 * fitted sizes.
 */
#include "app/util/img/orientation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/util/img/thumbnail.hpp"
#include "thumbnail_fixtures.hpp"

namespace {

using img::Image;
using img::PixelLayout;
using img::Size;

// exif builds the body of an APP1 segment: "Exif\0\0" and a TIFF block whose
// IFD0 holds `entries` (tag, type, count, value as a SHORT).
struct entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  // Only SHORT values are written; the helper puts them in the first two bytes of the four-byte
  // value field and pads the rest with zero.
  std::uint16_t value;
};

// Layout: 6 header bytes, then the TIFF block with byte order, 42, the IFD offset counted from the
// TIFF start (8 means just past its own header), entry count, 12 bytes per entry, and a zero link.
// One entry gives 6 + 8 + 2 + 12 + 4 = 32 bytes.
std::string exif(bool little, const std::vector<entry>& entries, std::uint32_t ifdOffset = 8) {
  std::string b = std::string("Exif\0\0", 6);
  // "II" writes the low byte first, "MM" the high byte first.
  auto u16 = [&](std::uint32_t v) {
    if (little) b += {char(v & 0xFF), char(v >> 8 & 0xFF)};
    else b += {char(v >> 8 & 0xFF), char(v & 0xFF)};
  };
  auto u32 = [&](std::uint32_t v) {
    // A 32-bit value is written as two halves in the block's byte order, so little-endian 8
    // becomes 08 00 00 00.
    if (little) { u16(v & 0xFFFF); u16(v >> 16); }
    else { u16(v >> 16); u16(v & 0xFFFF); }
  };
  b += little ? "II" : "MM";
  u16(42);
  u32(ifdOffset);
  u16(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    u16(e.value);
    u16(0);
  }
  u32(0);  // no next IFD
  return b;
}

// Hands the body's bytes to the reader as a pointer and length.
int orientationOf(const std::string& body) {
  return img::ExifOrientation({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

// Each value 1 to 8 must come back in both byte orders, also when the tag is the third entry, so
// the reader must scan the directory rather than read only its first entry.
TEST(ExifOrientation, ReadsTheTagInEitherByteOrder) {
  for (bool little : {false, true}) {
    for (std::uint16_t v = 1; v <= 8; ++v) {
      EXPECT_EQ(orientationOf(exif(little, {{0x0112, 3, 1, v}})), v) << (little ? "II " : "MM ") << v;
      // Behind other tags of IFD0.
      EXPECT_EQ(orientationOf(exif(little, {{0x010F, 2, 4, 0}, {0x0110, 2, 4, 0}, {0x0112, 3, 1, v}})), v);
    }
  }
}

TEST(ExifOrientation, AnythingMalformedIsUpright) {
  // Big-endian, one entry with value 6, 32 bytes; several cases are cut from it.
  const std::string good = exif(false, {{0x0112, 3, 1, 6}});
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"not exif (XMP)", "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"},
      {"Exif without its zeros", "ExifMM\0\x2a\0\0\0\x08"},
      {"unknown byte order", "Exif\0\0XX" + good.substr(8)},
      {"bad TIFF magic", good.substr(0, 8) + std::string("\0\x2b", 2) + good.substr(10)},
      {"IFD offset past the end", exif(false, {{0x0112, 3, 1, 6}}, 0xFFFFFFF0)},
      {"IFD offset at the last byte", exif(false, {{0x0112, 3, 1, 6}}, static_cast<std::uint32_t>(good.size() - 7))},
      {"wrong type (LONG)", exif(false, {{0x0112, 4, 1, 6}})},
      {"two values", exif(false, {{0x0112, 3, 2, 6}})},
      {"value 0", exif(true, {{0x0112, 3, 1, 0}})},
      {"value 9", exif(true, {{0x0112, 3, 1, 9}})},
      {"no orientation tag", exif(true, {{0x010F, 2, 4, 0}})},
  };
  // Every case must fall back to 1. For example, "IFD offset at the last byte" uses offset 32 − 7
  // = 25, which lands on absolute byte 6 + 25 = 31, the final byte, too short for even the entry
  // count.
  for (const auto& c : cases) EXPECT_EQ(orientationOf(c.body), 1) << c.name;

  // A directory that claims more entries than the block holds.
  std::string many = exif(false, {{0x010F, 2, 4, 0}});
  // Byte 15 is the low byte of the big-endian entry count at offset 14, so the directory now
  // claims 64 entries while it holds one.
  many[15] = '\x40';
  EXPECT_EQ(orientationOf(many), 1);
  // Every truncation of a good block: upright unless the tag survived whole.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const int got = orientationOf(good.substr(0, n));
    // The entry spans bytes 16 to 27 and its value sits at 24 and 25, so from length 26 on the
    // value is whole and 6 may come back; shorter prefixes must give 1.
    EXPECT_TRUE(got == 1 || (got == 6 && n >= 6 + 8 + 2 + 12 - 2)) << "length " << n << " gave " << got;
  }
}

// Orient on a 3×2 picture of distinct pixels:   a b c
//                                               d e f
TEST(Orient, EightOrientations) {
  // want spells the upright picture row by row; orientations 5 to 8 swap the axes, so 6 gives a
  // 2×3 picture with rows "da", "eb", "fc".
  const struct {
    int orientation;
    Size size;
    const char* want;  // rows of the upright picture
  } cases[] = {
      {1, {3, 2}, "abcdef"}, {2, {3, 2}, "cbafed"}, {3, {3, 2}, "fedcba"}, {4, {3, 2}, "defabc"},
      {5, {2, 3}, "adbecf"}, {6, {2, 3}, "daebfc"}, {7, {2, 3}, "fcebda"}, {8, {2, 3}, "cfbead"},
      {0, {3, 2}, "abcdef"}, {9, {3, 2}, "abcdef"},  // unknown values change nothing
  };
  // One single-byte layout and one four-channel 16-bit layout, so both sample widths and channel
  // counts get turned.
  for (PixelLayout layout : {PixelLayout::kGrey8, PixelLayout::kRGBA16}) {
    Image source(3, 2, layout);
    const int channels = img::Channels(layout);
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 3; ++x) {
        for (int c = 0; c < channels; ++c) {
          // Each pixel is a letter from 'a' to 'f', and each further channel adds 16, so every
          // channel of every pixel is distinct. In 16 bits it is multiplied by 257, so 'a' (97) is
          // stored as 24929.
          const auto v = static_cast<std::uint16_t>('a' + y * 3 + x + c * 16);
          if (layout == PixelLayout::kGrey8) source.Row(y)[x] = static_cast<std::uint8_t>(v);
          else source.Row16(y)[x * 4 + static_cast<std::uint32_t>(c)] = static_cast<std::uint16_t>(v * 257);
        }
      }
    }
    for (const auto& c : cases) {
      const Image got = img::Orient(source, c.orientation);
      ASSERT_EQ(got.Dimensions(), c.size) << c.orientation;
      std::string seen;
      for (std::uint32_t y = 0; y < got.Height(); ++y) {
        for (std::uint32_t x = 0; x < got.Width(); ++x) {
          // Dividing by 257 turns a 16-bit sample back into its letter.
          seen += static_cast<char>(fixtures::Sample(got, x, y, 0) / (layout == PixelLayout::kGrey8 ? 1 : 257));
          for (int ch = 1; ch < channels; ++ch) {
            // A channel that stayed behind or moved to another pixel would break the fixed offset
            // of 16 × 257 per channel.
            EXPECT_EQ(fixtures::Sample(got, x, y, ch), fixtures::Sample(got, x, y, 0) + 16u * 257u * ch)
                << "channels travel together";
          }
        }
      }
      EXPECT_EQ(seen, c.want) << img::Name(layout) << " orientation " << c.orientation;
    }
  }
}

// withExif puts an APP1 segment with `body` right after the SOI marker.
std::string withExif(const std::string& jpeg, const std::string& body) {
  // A JPEG segment length counts its own two bytes, so a 32-byte body gives 34. It is written high
  // byte first after the FF E1 marker, and the segment goes in after the first two bytes of the
  // stream.
  const std::size_t n = body.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF) + body +
         jpeg.substr(2);
}

// A grey 32×16 JPEG of four flat quadrants; each orientation must bring a
// known quadrant into each corner of the thumbnail.
TEST(MakeThumbnail, JPEGStandsUprightByItsExifOrientation) {
  // Four flat areas, far apart in grey, so each corner's quadrant can be told apart after JPEG
  // loss.
  const std::uint8_t shade[4] = {20, 90, 160, 230};  // top-left, top-right, bottom-left, bottom-right
  fixtures::JPEG j;
  j.Width = 32;
  j.Height = 16;
  j.Components = 1;
  j.Quality = 100;
  for (std::uint32_t y = 0; y < 16; ++y) {
    // The quadrant index is (y ≥ 8)·2 + (x ≥ 16), so the bottom-right pixel (31, 15) takes
    // shade[3].
    for (std::uint32_t x = 0; x < 32; ++x) j.Pixels.push_back(shade[(y >= 8) * 2 + (x >= 16)]);
  }
  // Encoded once; each case only splices a different EXIF segment into this stream.
  const std::string plain = fixtures::EncodeJPEG(j);
  const struct {
    int orientation;
    // For example, orientation 6 shows stored quadrant 2, the bottom-left, in the thumbnail's
    // top-left.
    int corners[4];  // which quadrant shows in the thumbnail's TL, TR, BL, BR
  } cases[] = {
      {1, {0, 1, 2, 3}}, {2, {1, 0, 3, 2}}, {3, {3, 2, 1, 0}}, {4, {2, 3, 0, 1}},
      {5, {0, 2, 1, 3}}, {6, {2, 0, 3, 1}}, {7, {3, 1, 2, 0}}, {8, {1, 3, 0, 2}},
  };
  for (bool little : {false, true}) {
    for (const auto& c : cases) {
      const auto v = static_cast<std::uint16_t>(c.orientation);
      auto thumb = fixtures::Thumbnail(withExif(plain, exif(little, {{0x0112, 3, 1, v}})), "quadrants.jpg");
      ASSERT_TRUE(thumb.Ok()) << thumb.Err().Message();
      const Image& t = thumb.Value();
      // 32×16 already fits the box, so only orientations 5 to 8 change the size, to 16×32.
      const bool swap = c.orientation >= 5;
      ASSERT_EQ(t.Dimensions(), (swap ? Size{16, 32} : Size{32, 16})) << c.orientation;
      // Each sample sits one pixel in from a corner, clear of the picture's border; the tolerance
      // of 3 allows for JPEG loss at quality 100.
      const std::uint32_t corner[4][2] = {{1, 1}, {t.Width() - 2, 1}, {1, t.Height() - 2}, {t.Width() - 2, t.Height() - 2}};
      for (int k = 0; k < 4; ++k) {
        const int got = static_cast<int>(fixtures::Sample(t, corner[k][0], corner[k][1], 0));
        EXPECT_NEAR(got, shade[c.corners[k]], 3) << "orientation " << c.orientation << " corner " << k;
      }
    }
  }
}

// The 400 × 400 box applies to the upright picture; a broken EXIF block
// leaves the picture as stored.
TEST(MakeThumbnail, FitsTheUprightSize) {
  // wide is 1000×500 and tall 450×1000.
  const std::string wide = fixtures::EncodeJPEG(fixtures::PhotoJPEG(1000, 500, 1));
  const std::string tall = fixtures::EncodeJPEG(fixtures::PhotoJPEG(450, 1000, 1));
  const struct {
    const char* name;
    std::string jpeg;
    Size want;
  } cases[] = {
      {"wide, turned 90°", withExif(wide, exif(false, {{0x0112, 3, 1, 6}})), {200, 400}},
      {"wide, turned 180°", withExif(wide, exif(true, {{0x0112, 3, 1, 3}})), {400, 200}},
      {"tall, turned back 90°", withExif(tall, exif(true, {{0x0112, 3, 1, 8}})), {400, 180}},
      {"tall, transposed", withExif(tall, exif(false, {{0x0112, 3, 1, 5}})), {400, 180}},
      {"truncated EXIF", withExif(wide, exif(false, {{0x0112, 3, 1, 6}}).substr(0, 20)), {400, 200}},
      {"EXIF with a wild offset", withExif(wide, exif(false, {{0x0112, 3, 1, 6}}, 0x7FFFFFFF)), {400, 200}},
  };
  // The box is applied after turning: wide with 6 stands 500×1000 and fits as 200×400; tall with 8
  // stands 1000×450 and fits as 400×180. A cut or misplaced EXIF block leaves wide as stored,
  // 400×200.
  for (const auto& c : cases) {
    auto thumb = fixtures::Thumbnail(c.jpeg, "photo.jpg");
    ASSERT_TRUE(thumb.Ok()) << c.name << ": " << thumb.Err().Message();
    EXPECT_EQ(thumb.Value().Dimensions(), c.want) << c.name;
  }
}

}  // namespace
