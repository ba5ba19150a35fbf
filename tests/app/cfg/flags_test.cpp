/*
 * Tests conf::FlagSet on the server's own three flags: the accepted forms of flags and numbers,
 * where parsing stops, the error text that precedes the usage, and help.
 */
#include "app/cfg/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Outcome = conf::FlagSet::Outcome;

struct Parsed {
  Outcome outcome;
  std::string binDir, cacheDir;
  std::int64_t port;
  std::vector<std::string> rest;
  std::string err;
};

// A fresh FlagSet per call, with port starting at 8080, keeps cases apart. The error stream and
// the arguments left after parsing are captured along with the outcome.
Parsed parse(std::vector<std::string> args) {
  Parsed p{Outcome::kOk, "", "", 8080, {}, ""};
  conf::FlagSet fs("imgpress");
  fs.String("binDir", &p.binDir, "dir for image processing executables");
  fs.String("cacheDir", &p.cacheDir, "dir for image backup and thumbnails");
  fs.Int("port", &p.port, "server port");
  std::ostringstream err;
  p.outcome = fs.Parse(args, err);
  p.rest = fs.Rest();
  p.err = err.str();
  return p;
}

// Only port shows a default; the two string flags start empty and print none.
const char kUsage[] =
    "Usage of imgpress:\n"
    "  -binDir string\n"
    "    \tdir for image processing executables\n"
    "  -cacheDir string\n"
    "    \tdir for image backup and thumbnails\n"
    "  -port int\n"
    "    \tserver port (default 8080)\n";

struct FormCase {
  const char* name;
  std::vector<std::string> args;
  std::int64_t port;
  std::string binDir;
  std::vector<std::string> rest;
};

class FlagForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(FlagForms, Parses) {
  const auto& c = GetParam();
  const Parsed p = parse(c.args);
  ASSERT_EQ(p.outcome, Outcome::kOk) << p.err;
  EXPECT_EQ(p.port, c.port);
  EXPECT_EQ(p.binDir, c.binDir);
  EXPECT_EQ(p.rest, c.rest);
  EXPECT_EQ(p.err, "");
}

// 0x1F90 (1·4096+15·256+9·16) and octal 017620 (4096+7·512+6·64+2·8) both equal 8080, and 0b1_0 is
// 2. Parsing stops at the first argument that is not a flag, a lone "-" included, and leaves it
// and all after it in Rest; "--" is dropped and ends parsing. A value may begin with a dash once
// it follows its flag, and the last of repeated flags wins.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagForms,
    ::testing::ValuesIn(std::vector<FormCase>{
        {"none", {}, 8080, "", {}},
        {"oneDashSpace", {"-port", "81"}, 81, "", {}},
        {"twoDashesEquals", {"--port=82"}, 82, "", {}},
        {"oneDashEquals", {"-binDir=/t"}, 8080, "/t", {}},
        {"valueStartingWithDash", {"-binDir", "-x"}, 8080, "-x", {}},
        {"emptyValue", {"-binDir="}, 8080, "", {}},
        {"valueWithEquals", {"-binDir=a=b"}, 8080, "a=b", {}},
        {"hex", {"-port", "0x1F90"}, 8080, "", {}},
        {"octal", {"-port=017620"}, 8080, "", {}},
        {"signedHex", {"-port=-0x10"}, -16, "", {}},
        {"plusSign", {"-port=+80"}, 80, "", {}},
        {"binaryAndUnderscore", {"-port=0b1_0"}, 2, "", {}},
        {"lastWins", {"-port=1", "-port=2"}, 2, "", {}},
        {"stopsAtNonFlag", {"-port=1", "x", "-port=2"}, 1, "", {"x", "-port=2"}},
        {"stopsAtLoneDash", {"-", "-port=2"}, 8080, "", {"-", "-port=2"}},
        {"doubleDashEnds", {"--", "-port=2"}, 8080, "", {"-port=2"}},
    }),
    [](const auto& p) { return std::string(p.param.name); });

// Each failure writes its message and a newline, then the full usage, to the error stream.
TEST(FlagErrors, MessageThenUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=8_"}, "invalid value \"8_\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, Outcome::kError) << c.args[0];
    EXPECT_EQ(p.err, c.message + "\n" + kUsage) << c.args[0];
  }
}

// Help in any of the three spellings prints the usage alone, with no message line, and reports
// kHelp rather than kError.
TEST(FlagHelp, HAndHelpPrintUsage) {
  for (const char* arg : {"-h", "--help", "-help"}) {
    const Parsed p = parse({arg});
    EXPECT_EQ(p.outcome, Outcome::kHelp) << arg;
    EXPECT_EQ(p.err, kUsage) << arg;
  }
}

// A leading 0 means octal, so "08" fails. Underscores must stand singly between digits or after
// the prefix, so "0x_1F" is 31 while "1__0" fails. One past INT64_MAX is out of range rather than
// a parse error.
TEST(ParseInt, Limits) {
  EXPECT_EQ(conf::ParseInt("9223372036854775807").Value(), INT64_MAX);
  EXPECT_EQ(conf::ParseInt("-9223372036854775808").Value(), INT64_MIN);
  EXPECT_EQ(conf::ParseInt("9223372036854775808").Err().Message(), "value out of range");
  EXPECT_EQ(conf::ParseInt("0").Value(), 0);
  EXPECT_EQ(conf::ParseInt("08").Err().Message(), "parse error");
  EXPECT_EQ(conf::ParseInt("0x_1F").Value(), 31);
  EXPECT_EQ(conf::ParseInt("1__0").Err().Message(), "parse error");
}

}  // namespace
