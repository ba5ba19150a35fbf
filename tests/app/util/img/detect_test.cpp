/*
 * Checks that image format detection goes by a file's leading bytes and never by its name, and
 * that it stays silent on the log for any file it can read. Each parameterised case writes its
 * bytes to a fresh temporary file, detects the format while a LogCapture records logging, and
 * compares the answer with the expected short name, where "" means unrecognised. Separate tests
 * call the in-memory detector on short headers directly. Two more tests check a missing path,
 * which must log exactly one error, and a directory, which must log nothing.
 */
#include "app/util/img/detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;

// One file-level case: name becomes the test's suffix, the file name's extension has no bearing on
// the answer, and content may hold any bytes.
struct FileCase {
  const char* name;
  const char* fileName;
  std::string content;
  const char* want;
};

// Builds raw content from integers so a case can hold bytes above 0x7F and embedded zeros, which a
// C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Makes failure output show the case name instead of a byte dump of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class DetectFileFormatTest : public testing::TestWithParam<FileCase> {};

// LogCapture is created after WriteFile, so only records from the detection call are counted; even
// empty or unrecognised files must log nothing.
TEST_P(DetectFileFormatTest, AnswersBySignatureAndLogsNothing) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / c.fileName;
  WriteFile(path, c.content);
  LogCapture log;
  EXPECT_EQ(img::DetectFileFormat(path), c.want);
  EXPECT_TRUE(log.Records().empty());
}

const std::string kPNGSignature = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});

// The cases show the rules: fewer than four bytes never match; PNG is decided by its first four
// bytes alone, so a bad signature tail still answers "png"; JPEG needs only FF D8 up front but
// still four bytes in all; GIF needs "GIF8"; BMP needs "BM".
INSTANTIATE_TEST_SUITE_P(
    Signatures, DetectFileFormatTest,
    testing::ValuesIn(std::vector<FileCase>{
        {"Png", "a.png", kPNGSignature + "rest", "png"},
        {"PngWithWrongSignatureTail", "a.png", bytes({0x89, 'P', 'N', 'G', 0, 0, 0, 0}), "png"},
        {"PngFourBytesOnly", "a.png", bytes({0x89, 'P', 'N', 'G'}), "png"},
        {"LowerCasePng", "a.png", bytes({0x89, 'p', 'n', 'g'}), ""},
        {"Jpeg", "a.jpg", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}), "jpg"},
        {"JpegAnythingAfterFFD8", "a.jpg", bytes({0xFF, 0xD8, 0, 0}), "jpg"},
        {"JpegNamedPng", "photo.png", bytes({0xFF, 0xD8, 0xFF, 0xDB, 1, 2, 3}), "jpg"},
        {"JpegTwoBytes", "a.jpg", bytes({0xFF, 0xD8}), ""},
        {"Gif87a", "a.gif", "GIF87a....", "gif"},
        {"Gif89a", "a.gif", "GIF89a....", "gif"},
        {"Gif7", "a.gif", "GIF7", ""},
        {"GifThenOtherDigit", "a.gif", "GIF90a", ""},
        {"Bmp", "a.bmp", "BM" + bytes({0x36, 0x10, 0, 0, 0, 0}), "bmp"},
        {"BmpTwoBytes", "a.bmp", "BM", ""},
        {"PngNamedGif", "a.gif", kPNGSignature, "png"},
        {"Empty", "a.png", "", ""},
        {"OneByte", "a.png", bytes({0x89}), ""},
        {"TwoBytes", "a.png", bytes({0x89, 'P'}), ""},
        {"ThreeBytes", "a.png", bytes({0x89, 'P', 'N'}), ""},
        {"Text", "a.png", "hello world", ""},
    }),
    [](const testing::TestParamInfo<FileCase>& p) { return std::string(p.param.name); });

// Every header here is shorter than four bytes, including prefixes that would otherwise match
// JPEG, BMP and PNG, and each must answer "".
TEST(DetectBytesFormat, ShortHeadersAnswerEmpty) {
  const std::vector<std::vector<std::uint8_t>> headers = {{}, {0xFF}, {0xFF, 0xD8}, {'B', 'M', 0}, {0x89, 'P', 'N'}};
  for (const auto& h : headers) EXPECT_EQ(img::DetectBytesFormat(h), "") << h.size() << " bytes";
}

TEST(DetectBytesFormat, SignaturesInOrder) {
  const struct {
    std::vector<std::uint8_t> header;
    const char* want;
  } cases[] = {
      {{0x89, 'P', 'N', 'G'}, "png"},
      {{0xFF, 0xD8, 'I', 'F'}, "jpg"},
      {{'G', 'I', 'F', '8'}, "gif"},
      {{'B', 'M', 'P', 'x'}, "bmp"},
      {{'G', 'I', 'F', '7'}, ""},
      {{0xD8, 0xFF, 0, 0}, ""},
      {{'M', 'B', 0, 0}, ""},
  };
  // The last three headers hold the right bytes in the wrong place or order, so a match must be
  // positional.
  for (const auto& c : cases) EXPECT_EQ(img::DetectBytesFormat(c.header), c.want) << c.want;
}

// A path that cannot be opened answers "" and leaves one error-level record under the "img"
// module.
TEST(DetectFileFormat, MissingFileLogsOnceWithTheOpenError) {
  TempDir dir;
  const std::string path = dir / "missing.png";
  LogCapture log;
  EXPECT_EQ(img::DetectFileFormat(path), "");
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].module, "img");
  EXPECT_EQ(records[0].level, util::level::kError);
  // The message joins the open failure with the path and the system's error text.
  EXPECT_EQ(records[0].text, "!!!DetectFormat open " + path + ": No such file or directory");
}

// A directory is expected to open without error yet yield no header bytes, so it is treated as
// unrecognised, not as a failure.
TEST(DetectFileFormat, DirectoryOpensButYieldsNothingAndLogsNothing) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(img::DetectFileFormat(dir.path()), "");
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
