// The tool operations against the real tools: the packaged advpng, advdef,
// gifsicle and pngquant (as pngquant-mod) and our cjpeg-mod, put together in
// a tool directory the way `make run` does. Shows that every tool takes its
// command line as the server passes it. Skipped where a package is missing.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/detect.hpp"
#include "app/util/img/log_capture.hpp"
#include "jpeg_fixture.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

// Appends v most significant byte first, e.g. 64 becomes 00 00 00 40, as PNG lengths and CRCs
// require.
void putBE32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A PNG chunk's length counts only the data, but its CRC-32 covers type plus data, which is why
// body is assembled before the CRC is taken; type must point to four characters.
void putChunk(Bytes& out, const char* type, const Bytes& data) {
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  putBE32(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// encodePNG writes 8-bit RGB rows (filter 0) with an optional gAMA chunk.
Bytes encodePNG(int w, int h, const std::vector<std::uint8_t>& rgb, bool withGamma) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  putBE32(ihdr, static_cast<std::uint32_t>(w));
  putBE32(ihdr, static_cast<std::uint32_t>(h));
  // Bit depth 8 and colour type 2 (RGB), then compression, filter and interlace methods 0, as the
  // PNG format defines them.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  putChunk(out, "IHDR", ihdr);
  if (withGamma) putChunk(out, "gAMA", {0, 0, 0xB1, 0x8F});
  Bytes raw;
  for (int y = 0; y < h; ++y) {
    // Each scanline starts with filter byte 0, so raw holds h * (3w + 1) bytes: 12352 for 64x64.
    raw.push_back(0);
    const auto row = rgb.begin() + static_cast<long>(y) * w * 3;
    raw.insert(raw.end(), row, row + w * 3);
  }
  // compressBound is the worst case; compress2 lowers size to the real length, which resize then
  // keeps.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes idat(size);
  EXPECT_EQ(compress2(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 1), Z_OK);
  idat.resize(size);
  putChunk(out, "IDAT", idat);
  putChunk(out, "IEND", {});
  return out;
}

// encodeGIF writes a two-colour GIF whose LZW stream holds only literals:
// a clear code after every two pixels keeps the code width at 3 bits.
Bytes encodeGIF(int w, int h, const std::vector<int>& pixels) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  const auto le16 = [&](int v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  le16(w);
  le16(h);
  // The packed byte announces a global colour table; after the background index and aspect byte
  // come its two RGB entries.
  out.insert(out.end(), {0x80, 0, 0, /*palette*/ 20, 60, 200, 240, 220, 40});
  out.push_back(0x2C);
  le16(0);
  le16(0);
  le16(w);
  le16(h);
  out.push_back(0);
  // Minimum code size 2 makes code 4 the clear code and 5 the end code, with 3-bit codes at the
  // start.
  out.push_back(2);  // minimum code size
  Bytes lzw;
  std::uint32_t acc = 0;
  int bits = 0;
  // Codes are packed least significant bit first; whole bytes are flushed as soon as eight bits
  // gather, so acc never holds more than ten.
  const auto code = [&](int c) {
    acc |= static_cast<std::uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      lzw.push_back(static_cast<std::uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Four pixels give codes 4, p0, p1, 4, p2, p3, 5: 21 bits, written as three bytes after the
    // final flush.
    if (i % 2 == 0) code(4);
    code(pixels[i]);
  }
  code(5);
  if (bits > 0) lzw.push_back(static_cast<std::uint8_t>(acc & 0xFF));
  // The LZW data goes out in sub-blocks of at most 255 bytes, each led by its length; the zero
  // block ends the image and 0x3B ends the file.
  for (size_t at = 0; at < lzw.size(); at += 255) {
    const size_t n = std::min<size_t>(255, lzw.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), lzw.begin() + static_cast<long>(at), lzw.begin() + static_cast<long>(at + n));
  }
  out.push_back(0);
  out.push_back(0x3B);
  return out;
}

std::vector<std::uint8_t> twoColourRGB(int w, int h) {
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // An 8x8 checkerboard of two RGB colours.
      const bool on = (x / 8 + y / 8) % 2 == 0;
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(on ? 200 : 20), 60, static_cast<std::uint8_t>(on ? 40 : 220)});
    }
  }
  return rgb;
}

std::vector<std::uint8_t> noiseRGB(int w, int h) {
  // Fixed seed, so the noise is the same on every run; the 99 test relies on it being hard to
  // quantise.
  std::vector<std::uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  std::uint32_t s = 12345;
  for (auto& b : rgb) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return rgb;
}

// Equal to the EncodeOptions default, but set so these fixtures stay at 95 if that default
// changes.
EncodeOptions quality95() {
  EncodeOptions options;
  options.Quality = 95;
  return options;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

class RealTools : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> links = {
        {"advpng", "/usr/bin/advpng"},       {"advdef", "/usr/bin/advdef"},
        {"gifsicle", "/usr/bin/gifsicle"},   {"pngquant-mod", "/usr/bin/pngquant"},
        {"cjpeg-mod", BuildDir() + "/tools/cjpeg-mod"},
    };
    for (const auto& [name, target] : links) {
      // GTEST_SKIP leaves SetUp before CFG is swapped, and the test body does not run.
      if (::access(target.c_str(), X_OK) != 0) GTEST_SKIP() << target << " is not installed";
      std::filesystem::create_symlink(target, tools_ / name);
    }
    saved_ = conf::CFG;
    cfg_.BinDir = tools_.path();
    conf::CFG = &cfg_;
  }
  void TearDown() override {
    // TearDown also runs after a skip; the guard then leaves CFG alone instead of setting it to a
    // null saved_.
    if (conf::CFG == &cfg_) conf::CFG = saved_;
  }

  // image writes a file with blanks and quotes in its name.
  std::string image(const std::string& ext, const Bytes& bytes) {
    // Blanks and both kinds of quote in the name make any tool that gets the path split or
    // re-quoted fail on it.
    const std::string path = images_ / ("holiday 'pic' \"1\"." + ext);
    WriteFile(path, asText(bytes));
    return path;
  }

  TempDir tools_, images_;
  conf::cfg cfg_;
  conf::cfg* saved_ = nullptr;
};

// Each case is written, detected, run through its operations in order on the same file, then
// checked as still the same format and no larger than before.
TEST_F(RealTools, EveryToolTakesItsCommandLine) {
  LogCapture log;
  const struct {
    const char* name;
    const char* ext;
    Bytes content;
    std::vector<util::Result<img::Bytes> (*)(const std::string&)> ops;
  } cases[] = {
      {"pngquant then advpng", "png", encodePNG(64, 64, twoColourRGB(64, 64), false), {img::Pngquant, img::Advpng}},
      {"pngquant then advdef", "png", encodePNG(64, 64, twoColourRGB(64, 64), true), {img::Pngquant, img::Advdef}},
      {"gifsicle", "gif", encodeGIF(32, 32, std::vector<int>(32 * 32, 1)), {img::Gifsicle}},
      {"cjpeg-mod", "jpg", EncodeJpeg(PhotoLike(160, 120, 3, 9), quality95()), {img::Cjpeg}},
  };
  for (const auto& c : cases) {
    const std::string path = image(c.ext, c.content);
    // ASSERT ends the whole test, since the operations would be meaningless on an undetected
    // fixture.
    ASSERT_EQ(img::DetectFileFormat(path), c.ext) << c.name;
    for (auto op : c.ops) {
      auto r = op(path);
      // gtest streams the message only on failure, so Err() is read only when r failed.
      EXPECT_TRUE(r.Ok()) << c.name << ": " << r.Err().Message();
    }
    EXPECT_EQ(img::DetectFileFormat(path), c.ext) << c.name << ": the file still holds an image";
    EXPECT_LE(std::filesystem::file_size(path), c.content.size()) << c.name;
  }
  // Any log record from the operations counts as a failure, so they must succeed silently.
  for (const auto& rec : log.Records()) ADD_FAILURE() << rec.text;
}

TEST_F(RealTools, PngquantExits99WhenTheQualityCannotBeMet) {
  const Bytes noisy = encodePNG(128, 128, noiseRGB(128, 128), false);
  const std::string path = image("png", noisy);
  auto r = img::Pngquant(path);
  // The refused file must be left byte for byte unchanged.
  EXPECT_TRUE(r.Err().Is("exit status 99")) << r.Err().Message();
  EXPECT_EQ(ReadFile(path), asText(noisy));
  // The pipeline carries on with the lossless pass.
  EXPECT_TRUE(img::Advpng(path).Ok());
}

}  // namespace
