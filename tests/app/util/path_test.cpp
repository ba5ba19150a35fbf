/*
 * Table and example tests for the path and string helpers: cleaning, joining and splitting paths,
 * URL-safe Base64, exact list lookup, and the fmt output of byte lists and of an empty Error.
 */
#include "app/util/path.hpp"

#include <gtest/gtest.h>

#include "app/util/error.hpp"
#include "app/util/strings.hpp"

namespace {

TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"a//b", "a/b"},      {"a/./b/", "a/b"},
      {"a/b/../c", "a/c"}, {"/../a", "/a"},     {"../a", "../a"},     {"a/../..", ".."},
      {"./", "."},         {"/tmp//x/", "/tmp/x"}, {"a:b/src", "a:b/src"},
  };
  // Each failure is tagged with its input; the table expects ".." to cancel the name before it, to
  // stop at the root ("/../a" gives "/a") and to survive at the front of a relative path
  // ("a/../.." gives "..").
  for (const auto& c : cases) EXPECT_EQ(util::CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, EmptyPartsContributeNothing) {
  EXPECT_EQ(util::JoinPath("", "src"), "src");
  EXPECT_EQ(util::JoinPath("/go/", "src"), "/go/src");
  EXPECT_EQ(util::JoinPath("/tmp", "backup"), "/tmp/backup");
  // Two empty parts join to "", not to the "." that CleanPath("") gives.
  EXPECT_EQ(util::JoinPath("", ""), "");
}

TEST(PathParts, DirBaseExtension) {
  EXPECT_EQ(util::DirName("a/b/c.png"), "a/b");
  EXPECT_EQ(util::DirName("c.png"), ".");
  EXPECT_EQ(util::DirName("/c.png"), "/");
  EXPECT_EQ(util::BaseName("a/b/c.png"), "c.png");
  // Only a dot in the last element counts, so "b.d" as a directory gives "a/b.d/c" no extension,
  // while a leading dot as in ".png" is itself the extension.
  EXPECT_EQ(util::Extension("a/b.d/c"), "");
  EXPECT_EQ(util::Extension("e.png.bak"), ".bak");
  EXPECT_EQ(util::Extension(".png"), ".png");
}

TEST(Base64URL, PaddingAndSafeAlphabet) {
  // "/ab.png" is 7 bytes, one past a multiple of 3, so two '=' pad it; the 8-byte "/a>b.png" gets
  // one and the 3-byte "abc" none, and '-' and '_' appear where standard Base64 has '+' and '/'.
  EXPECT_EQ(util::Base64URL("/ab.png"), "L2FiLnBuZw==");
  EXPECT_EQ(util::Base64URL("/a>b.png"), "L2E-Yi5wbmc=");
  EXPECT_EQ(util::Base64URL("abc"), "YWJj");
  EXPECT_EQ(util::Base64URL(""), "");
  EXPECT_EQ(util::Base64URL("\xff\xff\xfe"), "___-");
}

TEST(StringInSlice, ExactAndCaseSensitive) {
  const std::vector<std::string> list = {"sRGB", "gAMA", "iCCP"};
  EXPECT_TRUE(util::StringInSlice("gAMA", list));
  EXPECT_FALSE(util::StringInSlice("srgb", list));
  EXPECT_FALSE(util::StringInSlice("x", std::vector<std::string>{}));
}

TEST(ByteList, PrintsDecimalValues) {
  const std::uint8_t bytes[] = {137, 80, 78, 71};
  // Bytes print as unsigned decimals separated by single spaces inside brackets, an empty view
  // prints "[]", and a default Error formats as "<nil>".
  EXPECT_EQ(fmt::format("{}", util::ByteList(bytes)), "[137 80 78 71]");
  EXPECT_EQ(fmt::format("{}", util::ByteList(std::string_view())), "[]");
  EXPECT_EQ(fmt::format("{}", util::Error()), "<nil>");
}

}  // namespace
