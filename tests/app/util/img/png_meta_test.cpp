/*
 * Tests scanning PNG chunks and the single-chunk type PNGChunk against files built by hand.
 * Helpers write each chunk with its length, type, data and a CRC computed here, or a chosen wrong
 * one, and join chunks after a signature. The parameterised cases pin down the scanners' rules:
 * which chunk types count, whether the signature or CRC is checked, and where the scan stops on a
 * cut or oversized chunk. The PNGChunk tests follow one chunk through parsing, editing its type or
 * data, and the dirty and valid flags, where the order of CRC, RefreshCRC and Bytes calls matters.
 */
#include "app/util/img/png_meta.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// crc32 is the PNG CRC computed bit by bit, independently of the library
// the code under test uses.
std::uint32_t crc32(const Bytes& b) {
  // Runs bit by bit with the reversed polynomial, starting from all ones and inverting at the end.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t byte : b) {
    c ^= byte;
    // 0u − (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only after shifting out a one bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Most significant byte first, as PNG stores lengths and CRCs.
void putBE32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// chunk lays out one chunk with a correct CRC, or with `crc` when given.
Bytes chunk(const std::string& type, const Bytes& data = {}, std::optional<std::uint32_t> crc = {}) {
  // The CRC covers the type and data but not the length field, so those two are joined apart from
  // it. chunk("IEND") is 12 bytes: zero length, type, CRC.
  Bytes out;
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typeAndData = text(type);
  typeAndData.insert(typeAndData.end(), data.begin(), data.end());
  out.insert(out.end(), typeAndData.begin(), typeAndData.end());
  putBE32(out, crc ? *crc : crc32(typeAndData));
  return out;
}

const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// png joins the signature and the given pieces.
Bytes png(std::initializer_list<Bytes> pieces, const Bytes& signature = kSignature) {
  // A case may pass other bytes in place of the signature.
  Bytes out = signature;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Drops bytes from the end; drop must not exceed the size.
Bytes cut(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

// Fixed chunks with correct CRCs, shared by many cases.
const Bytes kIHDR = chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
const Bytes kIDAT = chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
const Bytes kIEND = chunk("IEND");

// want is the expected answer of the scanner under test for the whole file.
struct WalkCase {
  const char* name;
  Bytes file;
  bool want;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class PNGExistColorProfileTest : public testing::TestWithParam<WalkCase> {};

TEST_P(PNGExistColorProfileTest, Answers) {
  EXPECT_EQ(img::PNGExistColorProfile(GetParam().file), GetParam().want);
}

// gAMA, sRGB and iCCP count and cHRM does not; types match case-sensitively. The scan goes on past
// IDAT and even IEND, ignores CRCs and skips the first eight bytes unchecked. It stops at a chunk
// that runs past the end, keeping an earlier match. 8 + 12 = 20 bytes hold a zero-length gAMA; 19
// do not.
INSTANTIATE_TEST_SUITE_P(
    Files, PNGExistColorProfileTest,
    testing::ValuesIn(std::vector<WalkCase>{
        {"Gama", png({kIHDR, chunk("gAMA", {0, 0, 0xB1, 0x8F}), kIDAT, kIEND}), true},
        {"Srgb", png({kIHDR, chunk("sRGB", {0}), kIDAT, kIEND}), true},
        {"Iccp", png({kIHDR, chunk("iCCP", text(std::string("icc\0\0x", 6))), kIDAT, kIEND}), true},
        {"ChrmOnly", png({kIHDR, chunk("cHRM", Bytes(32, 1)), kIDAT, kIEND}), false},
        {"NoColourChunk", png({kIHDR, kIDAT, kIEND}), false},
        {"LowerCaseSrgb", png({kIHDR, chunk("srgb", {0}), kIDAT, kIEND}), false},
        {"UpperCaseGama", png({kIHDR, chunk("GAMA", {0, 0, 0, 1}), kIDAT, kIEND}), false},
        {"IccpAfterIdat", png({kIHDR, kIDAT, chunk("iCCP", text("x")), kIEND}), true},
        {"IccpAfterIend", png({kIHDR, kIDAT, kIEND, chunk("iCCP", text("x"))}), true},
        {"GamaWithWrongCrc", png({kIHDR, chunk("gAMA", {0, 0, 0xB1, 0x8F}, 0xDEADBEEF), kIEND}), true},
        {"SignatureNotExamined", png({chunk("gAMA", {1, 2, 3, 4})}, text("garbage!")), true},
        {"LastChunkCutShort", png({kIHDR, cut(kIDAT, 1)}), false},
        {"CutShortSrgb", png({kIHDR, cut(chunk("sRGB", {0}), 1)}), false},
        {"CutShortChunkBeforeGama", png({kIHDR, cut(kIDAT, 3), chunk("gAMA", {0, 0, 0, 1})}), false},
        {"EmptyChunksThenGama", png({chunk("tEXt", {}, 0), chunk("zzzz"), chunk("gAMA", {0, 0, 0, 1})}), true},
        {"MatchBeforeCutShortChunk", png({kIHDR, chunk("gAMA", {0, 0, 0, 1}), cut(kIDAT, 5)}), true},
        {"Empty", {}, false},
        {"SignatureOnly", kSignature, false},
        {"NineBytes", png({{'g'}}), false},
        {"TenBytes", png({{0, 0}}), false},
        {"NineteenBytes", png({cut(chunk("gAMA"), 1)}), false},
        {"TwentyBytesZeroLengthGama", png({chunk("gAMA")}), true},
        {"HugeLengthField", png({{0xFF, 0xFF, 0xFF, 0xF4, 'g', 'A', 'M', 'A', 0, 0, 0, 0}}), false},
    }),
    [](const testing::TestParamInfo<WalkCase>& p) { return std::string(p.param.name); });

// The scanner must jump by the length field, never search the bytes for a type name.
TEST(PNGExistColorProfile, LengthFieldDecidesWhereTheNextChunkStarts) {
  // A tEXt chunk whose data happens to spell a gAMA chunk is skipped whole.
  const Bytes hidden = chunk("gAMA", {0, 0, 0, 1});
  EXPECT_FALSE(img::PNGExistColorProfile(png({kIHDR, chunk("tEXt", hidden), kIEND})));
}

class PNGIsAnimatedTest : public testing::TestWithParam<WalkCase> {};

// acTL counts only before the first IDAT; with no IDAT at all, it counts wherever it is.
TEST_P(PNGIsAnimatedTest, Answers) { EXPECT_EQ(img::PNGIsAnimated(GetParam().file), GetParam().want); }

const Bytes kACTL = chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0});

INSTANTIATE_TEST_SUITE_P(
    Files, PNGIsAnimatedTest,
    testing::ValuesIn(std::vector<WalkCase>{
        {"ActlBeforeIdat", png({kIHDR, kACTL, kIDAT, kIEND}), true},
        {"ActlAfterIdat", png({kIHDR, kIDAT, kACTL, kIEND}), false},
        {"NoActl", png({kIHDR, kIDAT, kIEND}), false},
        {"LowerCaseActl", png({kIHDR, chunk("actl", {0, 0, 0, 2, 0, 0, 0, 0}), kIDAT, kIEND}), false},
        {"ActlBehindCutShortChunk", png({cut(kIHDR, 1), kACTL, kIDAT}), false},
        {"ActlWithoutAnyIdat", png({kIHDR, kACTL}), true},
        {"Empty", {}, false},
    }),
    [](const testing::TestParamInfo<WalkCase>& p) { return std::string(p.param.name); });

// Length counts the whole chunk, with the length, type and CRC fields, so an empty chunk has 12.
// String shows type, data length and data bytes in decimal.
TEST(ParsePNGChunk, TwelveBytesWithLengthZero) {
  const Bytes in = kIEND;
  ASSERT_EQ(in.size(), 12u);
  auto r = img::ParsePNGChunk(in);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  const img::PNGChunk& c = r.Value();
  EXPECT_EQ(c.TypeName(), "IEND");
  EXPECT_TRUE(c.Data().empty());
  EXPECT_EQ(c.Length(), 12u);
  EXPECT_FALSE(c.IsDirty());
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(c.String(), "<IEND {0} []>");
  EXPECT_EQ(c.Bytes(), in);
  // The well-known CRC of an empty IEND chunk, AE 42 60 82.
  EXPECT_EQ(r.Value().CRC(), 0xAE426082u);
}

// Data points into the caller's buffer at offset 8, so the buffer must outlive the parsed chunk;
// the extra trailing byte is left alone.
TEST(ParsePNGChunk, RefersIntoTheCallersBytesAndIgnoresWhatFollows) {
  Bytes in = chunk("tEXt", text("abc"));
  const size_t chunkSize = in.size();
  in.push_back(0x55);
  auto r = img::ParsePNGChunk(in);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value().Data().data(), in.data() + 8);
  // 4 + 4 + 3 + 4 = 15 bytes.
  EXPECT_EQ(r.Value().Length(), chunkSize);
  EXPECT_EQ(r.Value().String(), "<tEXt {3} [97 98 99]>");
  EXPECT_EQ(r.Value().Bytes(), Bytes(in.begin(), in.begin() + static_cast<long>(chunkSize)));
}

// Twelve bytes hold only a zero-length chunk; each case fails with "LEN ERROR" and leaves an
// empty, invalid chunk as the value.
TEST(ParsePNGChunk, ChunksThatDoNotFitFail) {
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"eleven bytes", cut(kIEND, 1)},
      {"length 1 in 12 bytes", {0, 0, 0, 1, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
      {"data one byte short", cut(chunk("tEXt", text("abc")), 1)},
      {"length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = img::ParsePNGChunk(c.in);
    EXPECT_TRUE(r.Err().Is("LEN ERROR")) << c.name << ": " << r.Err().Message();
    EXPECT_EQ(r.Value().TypeName(), "") << c.name;
    EXPECT_TRUE(r.Value().Data().empty()) << c.name;
    EXPECT_TRUE(r.Value().Bytes().empty()) << c.name;
    EXPECT_FALSE(r.Value().IsDirty()) << c.name;
    EXPECT_FALSE(r.Value().IsValid()) << c.name;
  }
}

// Bytes writes back the stored CRC as it was parsed and does not correct it.
TEST(PNGChunk, BytesReproducesParsedBytesEvenWithAWrongCRC) {
  const Bytes in = chunk("tEXt", text(std::string("key\0value", 9)), 0x01020304);
  auto r = img::ParsePNGChunk(in);
  ASSERT_TRUE(r.Ok());
  EXPECT_FALSE(r.Value().IsValid());
  EXPECT_EQ(r.Value().Bytes(), in);
  // Not dirty: CRC gives the stored field as it is.
  EXPECT_EQ(r.Value().CRC(), 0x01020304u);
  EXPECT_FALSE(r.Value().IsValid());
}

// After SetData the chunk is 12 + 5 = 17 bytes and dirty. IsValid still compares with the CRC
// parsed for empty data until CRC() recomputes it, which also clears the flag.
TEST(PNGChunk, SetDataThenBytesCRCAndFlags) {
  const Bytes in = kIEND;
  auto r = img::ParsePNGChunk(in);
  ASSERT_TRUE(r.Ok());
  img::PNGChunk c = r.Value();
  const Bytes data = {1, 2, 3, 4, 5};
  c.SetData(data);

  const Bytes want = chunk("IEND", data);
  const Bytes out = c.Bytes();
  EXPECT_EQ(out, want);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(c.Length(), 17u);
  EXPECT_TRUE(c.IsDirty());
  EXPECT_FALSE(c.IsValid()) << "still compared with the CRC parsed for no data";
  EXPECT_TRUE(c.IsDirty()) << "Bytes computes the CRC for its output only";
  EXPECT_EQ(c.String(), "<IEND {5} [1 2 3 4 5]>");

  EXPECT_EQ(c.CRC(), crc32(concat(text("IEND"), data)));
  EXPECT_FALSE(c.IsDirty());
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(c.Bytes(), want);
  // The chunk keeps its edits apart from the buffer it was parsed from.
  EXPECT_EQ(in, kIEND) << "the parsed bytes are never written";
}

// Unlike CRC(), RefreshCRC makes the chunk valid but leaves it dirty.
TEST(PNGChunk, RefreshCRCKeepsTheDirtyFlag) {
  auto r = img::ParsePNGChunk(kIEND);
  ASSERT_TRUE(r.Ok());
  img::PNGChunk c = r.Value();
  c.SetData(text("x"));
  c.RefreshCRC();
  EXPECT_TRUE(c.IsDirty());
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(c.Bytes(), chunk("IEND", text("x")));
}

// Any four bytes are a valid type; a wrong length gives an error and leaves the chunk unchanged.
TEST(PNGChunk, SetTypeNeedsExactlyFourBytes) {
  const Bytes in = chunk("tEXt", text("abc"));
  const struct {
    Bytes type;
    const char* wantErr;
  } cases[] = {
      {{}, "type too short"},
      {text("IEN"), "type too short"},
      {text("IENDX"), "type too long"},
      {text("IEND"), nullptr},
      {{0x00, 0xFF, ' ', '\n'}, nullptr},
  };
  for (const auto& tc : cases) {
    auto r = img::ParsePNGChunk(in);
    ASSERT_TRUE(r.Ok());
    img::PNGChunk c = r.Value();
    const util::Error err = c.SetType(tc.type);
    const std::string label(tc.type.begin(), tc.type.end());
    if (tc.wantErr) {
      EXPECT_TRUE(err.Is(tc.wantErr)) << label << ": " << err.Message();
      EXPECT_EQ(c.TypeName(), "tEXt") << label;
      EXPECT_FALSE(c.IsDirty()) << label;
      EXPECT_EQ(c.Bytes(), in) << label;
    } else {
      EXPECT_TRUE(err.Ok()) << label << ": " << err.Message();
      EXPECT_EQ(c.TypeName(), label);
      EXPECT_TRUE(c.IsDirty()) << label;
      EXPECT_EQ(c.Bytes(), chunk(label, text("abc"))) << label;
    }
  }
}

// c and its source buffer are destroyed before the copy is read, so the changed type and data must
// be held by the copy itself.
TEST(PNGChunk, ACopyKeepsChangedFieldsAfterTheOriginalIsGone) {
  img::PNGChunk copy;
  {
    const Bytes in = kIEND;
    auto r = img::ParsePNGChunk(in);
    ASSERT_TRUE(r.Ok());
    img::PNGChunk c = r.Value();
    ASSERT_TRUE(c.SetType(text("tEXt")).Ok());
    c.SetData(text("hello"));
    c.RefreshCRC();
    copy = c;
  }
  EXPECT_EQ(copy.TypeName(), "tEXt");
  EXPECT_EQ(copy.Bytes(), chunk("tEXt", text("hello")));
}

// A default chunk still reports the 12 bytes of fixed fields, yet writes nothing and has CRC 0.
TEST(PNGChunk, EmptyChunk) {
  img::PNGChunk c;
  EXPECT_EQ(c.Length(), 12u);
  EXPECT_FALSE(c.IsValid());
  EXPECT_EQ(c.String(), "< {0} []>");
  EXPECT_TRUE(c.Bytes().empty());
  EXPECT_EQ(c.CRC(), 0u);
}

}  // namespace
