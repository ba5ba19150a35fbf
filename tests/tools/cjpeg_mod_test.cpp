// cjpeg-mod, run as the built program on JPEG files generated here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg_fixture.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace testing_support;

// The tool is expected under tools/ in the build directory.
std::string program() { return BuildDir() + "/tools/cjpeg-mod"; }

// The command line the server runs, less the file.
const std::vector<std::string> kServerArgs = {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3"};

// Exit status, stdout as bytes, and stderr of one run of the tool.
struct runResult {
  int status;
  JpegBytes out;
  std::string err;
};

// Prepends the program path and waits up to 60 seconds; a run that overruns is killed, and its
// status becomes 137.
runResult runTool(std::vector<std::string> args) {
  args.insert(args.begin(), program());
  Subprocess p(args);
  const int status = p.Wait(std::chrono::seconds(60));
  return {status, JpegBytes(p.Stdout().begin(), p.Stdout().end()), p.Stderr()};
}

// recompress writes `jpeg` to a file and runs cjpeg-mod with `args` on it.
runResult recompress(const JpegBytes& jpeg, std::vector<std::string> args) {
  // The directory and the input file in it are removed when recompress returns, after the tool has
  // exited.
  TempDir dir;
  const std::string path = dir / "in.jpg";
  WriteFile(path, std::string(jpeg.begin(), jpeg.end()));
  args.push_back(path);
  return runTool(args);
}

TEST(CjpegMod, PhotoComesOutSmallerAndKeepsEverythingThatShowsIt) {
  // 1216 × 832 = 1,011,712 pixels; seed 1 makes the picture identical on every run.
  const RawImage photo = PhotoLike(1216, 832, 3, 1);  // about 1 MP
  EncodeOptions options;
  options.Quality = 95;
  options.Markers = {{0xE1, ExifWithOrientation(6)}};
  options.Icc = PseudoIcc(70000);  // more than one APP2 marker holds
  // The input is encoded at quality 95, so recompression with the server's quality of 67 is
  // expected to shrink it.
  const JpegBytes in = EncodeJpeg(photo, options);
  const DecodedJpeg before = DecodeJpeg(in);
  ASSERT_EQ(before.Error, "");
  // A 70000-byte profile does not fit in one APP2 segment, whose length field caps it below 65536
  // bytes, so libjpeg splits it over two.
  ASSERT_EQ(before.App2.size(), 2u);

  const runResult r = recompress(in, kServerArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The output must be strictly smaller than the quality-95 input.
  EXPECT_LT(r.out.size(), in.size());

  const DecodedJpeg after = DecodeJpeg(r.out);
  ASSERT_EQ(after.Error, "");
  EXPECT_EQ(after.Warnings, 0);
  EXPECT_EQ(after.Width, 1216);
  EXPECT_EQ(after.Height, 832);
  EXPECT_EQ(after.Space, JpegSpace::kYCbCr);
  // -optimize alone must keep the output sequential, not progressive.
  EXPECT_FALSE(after.Progressive);
  EXPECT_EQ(after.Sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
  // Marker payloads must come through byte for byte, and the ICC profile reassembled from its APP2
  // chunks must equal the one written.
  EXPECT_EQ(after.App1, before.App1);
  EXPECT_EQ(after.App2, before.App2);
  EXPECT_EQ(after.Icc, options.Icc);
  EXPECT_EQ(after.SawJFIF, before.SawJFIF);
  // The same picture: both decoded in YCbCr, without a colour round trip.
  EXPECT_LT(MeanAbsDifference(after.Pixels, before.Pixels), 3.0);
}

TEST(CjpegMod, ExifFileWithoutJFIFKeepsItsAPP1First) {
  EncodeOptions options;
  options.Markers = {{0xE1, ExifWithOrientation(3)}};
  JpegBytes in = EncodeJpeg(PhotoLike(64, 48, 3, 2), options);
  // Drop the JFIF APP0 that libjpeg wrote after SOI, as cameras do.
  ASSERT_EQ(in[2], 0xFF);
  ASSERT_EQ(in[3], 0xE0);
  // A segment's two length bytes count themselves but not the marker, so 2 + length bytes are
  // removed; a JFIF APP0 with length 16 would remove bytes 2 to 19.
  in.erase(in.begin() + 2, in.begin() + 2 + 2 + (in[4] << 8 | in[5]));
  const runResult r = recompress(in, kServerArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.out.size(), 4u);
  // Without JFIF in the input, no APP0 may be inserted ahead of the EXIF segment.
  EXPECT_EQ(r.out[2], 0xFF);
  EXPECT_EQ(r.out[3], 0xE1) << "the EXIF block follows SOI directly";
  EXPECT_EQ(DecodeJpeg(r.out).App1, std::vector<JpegBytes>{ExifWithOrientation(3)});
}

TEST(CjpegMod, QuantisationTablesFollowTheQualityFormula) {
  // Each case decodes the output and checks chosen entries of quantisation table slots 0 and 1.
  const JpegBytes in = EncodeJpeg(PhotoLike(32, 32, 3, 3), {});
  const struct {
    std::vector<std::string> args;
    // {index in natural order, value} in table slot 0; slot 1 as noted.
    std::vector<std::pair<int, int>> luma;
    std::vector<std::pair<int, int>> chroma;
  } cases[] = {
      // Scale 66 %: 16 -> 11, 85 -> 56, 418 -> 276 clamped to 255.
      {{"-quant-table", "3", "-quality", "67"}, {{0, 11}, {7, 56}, {9, 11}, {62, 205}, {63, 255}}, {{0, 11}, {63, 255}}},
      // Scale 100 %: the base table, entries above 255 clamped.
      {{"-quant-table", "3", "-quality", "50"}, {{0, 16}, {61, 238}, {62, 255}}, {{0, 16}, {61, 238}}},
      // Scale 200 %: 16 -> 32, 56 -> 112, 43 -> 86, 238 -> 476 clamped to 255.
      {{"-quant-table", "3", "-quality", "25"}, {{0, 32}, {6, 112}, {20, 86}, {47, 255}}, {{0, 32}}},
      // Scale 0: every entry at least 1.
      {{"-quant-table", "3", "-quality", "100"}, {{0, 1}, {63, 1}}, {{0, 1}, {63, 1}}},
      // Set 0 is the Annex K pair: first rows 16 11 10 16 ... and 17 18 24 47 ...
      {{"-quant-table", "0", "-quality", "50"}, {{0, 16}, {1, 11}, {2, 10}, {7, 61}}, {{0, 17}, {1, 18}, {3, 47}}},
      // Without options: set 0 at quality 75 (scale 50 %).
      {{}, {{0, 8}, {1, 6}}, {{0, 9}}},
  };
  // The scale follows the libjpeg rule: 5000 / quality below 50, otherwise 200 − 2 × quality; each
  // entry is (base × scale + 50) / 100, kept within 1 to 255. With no options, quality 75 gives a
  // scale of 50, so 16 → 8, 11 → 6 and 17 → 9.
  for (const auto& c : cases) {
    // The label joins the arguments so that the failing case can be told apart in the output.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const runResult r = recompress(in, c.args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    const DecodedJpeg d = DecodeJpeg(r.out);
    ASSERT_EQ(d.Error, "") << label;
    // Indices are in natural row-major order, as DecodeJpeg copies quantval; at() turns a missing
    // slot into an exception rather than a read past the end.
    for (const auto& [k, want] : c.luma) EXPECT_EQ(d.QuantTables[0].at(k), want) << label << "luma " << k;
    for (const auto& [k, want] : c.chroma) EXPECT_EQ(d.QuantTables[1].at(k), want) << label << "chroma " << k;
  }
}

TEST(CjpegMod, SamplingAndEntropyCoding) {
  // 80 × 64 is 5 × 4 MCUs at 2x2 luma sampling, with no partial MCUs.
  const JpegBytes in = EncodeJpeg(PhotoLike(80, 64, 3, 4), {});
  using S = std::vector<std::pair<int, int>>;
  // A single factor applies to luma only, with chroma at 1x1; a comma list sets each component in
  // order; with no -sample, the expected default is 2x2 luma.
  const struct {
    std::vector<std::string> args;
    S sampling;
    bool progressive;
  } cases[] = {
      {{"-sample", "1x1"}, {{1, 1}, {1, 1}, {1, 1}}, false},
      {{"-sample", "2x2"}, {{2, 2}, {1, 1}, {1, 1}}, false},
      {{"-sample", "2x1,1x1,1x1"}, {{2, 1}, {1, 1}, {1, 1}}, false},
      {{}, {{2, 2}, {1, 1}, {1, 1}}, false},
      {{"-optimize"}, {{2, 2}, {1, 1}, {1, 1}}, false},
      {{"-progressive", "-sample", "1x1"}, {{1, 1}, {1, 1}, {1, 1}}, true},
  };
  // Sizes of the default run and the -optimize run, which share the same sampling and are both
  // sequential.
  size_t sequentialOptimized = 0, sequentialPlain = 0;
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const runResult r = recompress(in, c.args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    const DecodedJpeg d = DecodeJpeg(r.out);
    ASSERT_EQ(d.Error, "") << label;
    EXPECT_EQ(d.Sampling, c.sampling) << label;
    EXPECT_EQ(d.Progressive, c.progressive) << label;
    if (c.args.empty()) sequentialPlain = r.out.size();
    // Cases are recognised by their arguments, so these two argument lists must stay unique in the
    // table.
    if (c.args == std::vector<std::string>{"-optimize"}) sequentialOptimized = r.out.size();
  }
  EXPECT_LT(sequentialOptimized, sequentialPlain) << "optimised Huffman tables are smaller";
}

// One colour-space case; name labels both the test instance and its output.
struct SpaceCase {
  const char* name;
  int components;
  JpegSpace fileSpace;
  bool progressive;
};

// gtest uses PrintTo to show the parameter in failure messages; only the name is printed.
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class CjpegModSpaceTest : public testing::TestWithParam<SpaceCase> {};

TEST_P(CjpegModSpaceTest, KeepsTheColourSpaceAndThePicture) {
  const SpaceCase& c = GetParam();
  EncodeOptions options;
  // PhotoLike picks gray, RGB or CMYK input by component count; FileSpace is the space stored in
  // the file, so CMYK input can be stored as CMYK or as YCCK.
  options.FileSpace = c.fileSpace;
  options.Progressive = c.progressive;
  const JpegBytes in = EncodeJpeg(PhotoLike(96, 72, c.components, 5), options);
  const DecodedJpeg before = DecodeJpeg(in);
  ASSERT_EQ(before.Error, "");
  // Confirms the fixture produced the intended stored colour space before the tool sees the file.
  ASSERT_EQ(before.Space, c.fileSpace);

  const runResult r = recompress(in, kServerArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const DecodedJpeg after = DecodeJpeg(r.out);
  ASSERT_EQ(after.Error, "");
  EXPECT_EQ(after.Space, c.fileSpace);
  EXPECT_EQ(after.Components, c.components);
  // Whether an Adobe marker is present must not change, since decoders use it to interpret the
  // stored components.
  EXPECT_EQ(after.SawAdobe, before.SawAdobe);
  EXPECT_EQ(after.Warnings, 0);
  // Quality 67 smooths away most of the fixture's +-6 noise, about 3 on
  // average; swapped or converted channels would differ by tens.
  EXPECT_LT(MeanAbsDifference(after.Pixels, before.Pixels), 5.0);
}

// The name generator makes each instance's suffix the case name, for example
// Inputs/CjpegModSpaceTest.KeepsTheColourSpaceAndThePicture/CMYK.
INSTANTIATE_TEST_SUITE_P(Inputs, CjpegModSpaceTest,
                         testing::ValuesIn(std::vector<SpaceCase>{
                             {"Grey", 1, JpegSpace::kGray, false},
                             {"YCbCr", 3, JpegSpace::kYCbCr, false},
                             {"ProgressiveYCbCr", 3, JpegSpace::kYCbCr, true},
                             {"RGB", 3, JpegSpace::kRGB, false},
                             {"CMYK", 4, JpegSpace::kCMYK, false},
                             {"YCCK", 4, JpegSpace::kYCCK, false},
                         }),
                         [](const testing::TestParamInfo<SpaceCase>& p) { return std::string(p.param.name); });

TEST(CjpegMod, OddSizesKeepTheirDimensions) {
  // Partial MCUs at the right and bottom edges, 1-pixel strips and a single
  // pixel, in each colour space the server meets.
  const struct {
    int width, height, components;
    JpegSpace space;
    bool progressive;
  } cases[] = {
      {1, 1, 3, JpegSpace::kYCbCr, false},  {17, 9, 3, JpegSpace::kYCbCr, true}, {33, 1, 1, JpegSpace::kGray, false},
      {1, 40, 4, JpegSpace::kCMYK, false}, {250, 3, 3, JpegSpace::kYCbCr, false},
  };
  // With the 1x1 sampling in kServerArgs, the output MCU is 8 × 8, so 17 × 9 needs 3 × 2 MCUs,
  // with only 1 column and 1 row used in the last ones.
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height);
    EncodeOptions options;
    options.FileSpace = c.space;
    options.Progressive = c.progressive;
    const JpegBytes in = EncodeJpeg(PhotoLike(c.width, c.height, c.components, 8), options);
    const DecodedJpeg before = DecodeJpeg(in);
    ASSERT_EQ(before.Error, "") << label;

    const runResult r = recompress(in, kServerArgs);
    ASSERT_EQ(r.status, 0) << label << ": " << r.err;
    EXPECT_EQ(r.err, "") << label;
    const DecodedJpeg after = DecodeJpeg(r.out);
    ASSERT_EQ(after.Error, "") << label;
    EXPECT_EQ(after.Warnings, 0) << label;
    EXPECT_EQ(after.Width, c.width) << label;
    EXPECT_EQ(after.Height, c.height) << label;
    EXPECT_EQ(after.Space, c.space) << label;
    EXPECT_LT(MeanAbsDifference(after.Pixels, before.Pixels), 8.0) << label;
  }
}

TEST(CjpegMod, BadInputsFailWithOneLineAndNoOutput) {
  TempDir dir;
  // The same picture encoded sequential and progressive; the sequential copy also serves the cases
  // where only the arguments are wrong.
  const JpegBytes jpeg = EncodeJpeg(PhotoLike(120, 90, 3, 6), {});
  EncodeOptions progressive;
  progressive.Progressive = true;
  const JpegBytes pjpeg = EncodeJpeg(PhotoLike(120, 90, 3, 6), progressive);
  const std::string good = dir / "good.jpg";
  WriteFile(good, std::string(jpeg.begin(), jpeg.end()));
  WriteFile(dir / "text.jpg", "this is not a picture\n");
  WriteFile(dir / "empty.jpg", "");
  // Content of another format under a .jpg name.
  WriteFile(dir / "png.jpg", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
  // The first half of a valid file, so the headers parse but the entropy-coded data stops early.
  WriteFile(dir / "half.jpg", std::string(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)));
  // Only the start-of-image marker.
  WriteFile(dir / "soi-only.jpg", "\xFF\xD8");
  // Cut inside the last scans: the decoder only warns, and still delivers
  // every row (the missing refinements left out).
  WriteFile(dir / "progressive-cut.jpg",
            std::string(pjpeg.begin(), pjpeg.begin() + static_cast<long>(pjpeg.size() * 9 / 10)));

  // Even the progressive file that is cut short, on which the decoder only warns, must fail here,
  // so the tool has to treat a decoder warning as an error; "4x4,3x3" has factors in the accepted
  // 1 to 4 range but is still expected to be refused.
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"not a JPEG", {dir / "text.jpg"}},
      {"empty file", {dir / "empty.jpg"}},
      {"PNG", {dir / "png.jpg"}},
      {"truncated", {dir / "half.jpg"}},
      {"SOI only", {dir / "soi-only.jpg"}},
      {"progressive cut short", {dir / "progressive-cut.jpg"}},
      {"missing file", {dir / "missing.jpg"}},
      {"a directory", {dir.path()}},
      {"unknown option", {"-fast", good}},
      {"stray argument", {"extra", good}},
      {"no arguments", {}},
      {"option without value", {"-quality", good}},
      {"quality above 100", {"-quality", "101", good}},
      {"quality not a number", {"-quality", "6x", good}},
      {"negative quality", {"-quality", "-1", good}},
      {"sampling factor 0", {"-sample", "0x1", good}},
      {"sampling factor 5", {"-sample", "5x1", good}},
      {"sampling without V", {"-sample", "2x", good}},
      {"unknown table set", {"-quant-table", "9", good}},
      {"sampling libjpeg refuses", {"-sample", "4x4,3x3", good}},
  };
  // Each case must fail with a nonzero status, write nothing to stdout, and write to stderr
  // exactly one line that starts with the program name.
  for (const auto& c : cases) {
    const runResult r = runTool(c.args);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out.size() << " bytes on stdout";
    EXPECT_EQ(r.err.rfind("cjpeg-mod: ", 0), 0u) << c.name << ": " << r.err;
    // The first newline must be the final character, so stderr holds a single terminated line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line expected: " << r.err;
  }
}

TEST(CjpegMod, ErrorLineNamesTheFileAndTheReason) {
  TempDir dir;
  const std::string path = dir / "missing.jpg";
  // A missing file reports its path followed by the system's error text.
  EXPECT_EQ(runTool({path}).err, "cjpeg-mod: " + path + ": No such file or directory\n");
  const JpegBytes jpeg = EncodeJpeg(PhotoLike(120, 90, 3, 7), {});
  WriteFile(dir / "half.jpg", std::string(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)));
  // A truncated file reports libjpeg's premature-end message, which libjpeg raises only as a
  // warning, as the reason.
  EXPECT_EQ(runTool({dir / "half.jpg"}).err, "cjpeg-mod: " + dir / "half.jpg" + ": Premature end of JPEG file\n");
  // Option errors name the option instead of a file.
  EXPECT_EQ(runTool({"-fast", path}).err, "cjpeg-mod: unknown option -fast\n");
}

}  // namespace
