/*
 * Checks how conf::FromEnvironment derives BinDir and Debug from GOPATH and vexa_debug, and how
 * GoSyntax and QuoteText quote a configuration.
 */
#include "app/cfg/cfg.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// EnvCase sets or unsets the two variables, then reads the defaults.
conf::cfg withEnv(const char* gopath, const char* debug) {
  gopath ? ::setenv("GOPATH", gopath, 1) : ::unsetenv("GOPATH");
  debug ? ::setenv("vexa_debug", debug, 1) : ::unsetenv("vexa_debug");
  // Both variables are unset afterwards, so each case starts from the same environment.
  conf::cfg c = conf::FromEnvironment();
  ::unsetenv("GOPATH");
  ::unsetenv("vexa_debug");
  return c;
}

TEST(Config, Defaults) {
  const struct {
    const char* gopath;
    const char* debug;
    const char* binDir;
    bool wantDebug;
  } cases[] = {
      {nullptr, nullptr, "src", false}, {"", "", "src", false},        {"/go/", "0", "/go/src", true},
      {"/a:/b", "false", "/a:/b/src", true}, {"rel/./x/..", nullptr, "rel/src", false},
  };
  // Per the table, any non-empty vexa_debug, even "0" or "false", turns Debug on. GOPATH is
  // cleaned and joined with "src" as one path, colon included, so "rel/./x/.." gives "rel/src".
  for (const auto& c : cases) {
    const conf::cfg got = withEnv(c.gopath, c.debug);
    EXPECT_EQ(got.CacheDir, "/tmp");
    EXPECT_EQ(got.BinDir, c.binDir) << (c.gopath ? c.gopath : "(unset)");
    EXPECT_EQ(got.Debug, c.wantDebug);
  }
}

TEST(Config, SourceLiteralForm) {
  EXPECT_EQ(conf::GoSyntax({"/tmp", "src", false}), R"(&conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false})");
  // Quote, backslash, tab and newline take short escapes; other control bytes such as 0x01 and
  // 0x7f take \x escapes.
  EXPECT_EQ(conf::GoSyntax({"a\"b\\c", "t\tn\n\x01\x7f", true}),
            R"(&conf.cfg{CacheDir:"a\"b\\c", BinDir:"t\tn\n\x01\x7f", Debug:true})");
  // Printable non-ASCII stays; an invalid byte and a line separator are escaped.
  EXPECT_EQ(conf::QuoteText("é\xff\u2028"), R"("é\xff\u2028")");
}

}  // namespace
