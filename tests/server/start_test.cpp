// Starts the built server binary and looks at it from outside.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::BuildDir;
using testing_support::FreePort;
using testing_support::Subprocess;

// The server binary is looked up in the build directory, which BuildDir takes from
// IMGPRESS_BUILD_DIR or else the current directory.
std::string binary() { return BuildDir() + "/imgpress"; }

TEST(Start, StartupLinesThenServes) {
  const int port = FreePort();
  // GOPATH and vexa_debug are passed without "=", so Subprocess removes them from the child's
  // environment, and the default configuration is expected below.
  Subprocess server({binary(), "--port", std::to_string(port)}, {"GOPATH", "vexa_debug"});
  // Waits for the line that announces the chosen port; on timeout, both streams are printed to
  // show how far startup got.
  ASSERT_TRUE(server.WaitForStdout("port=" + std::to_string(port) + "\n")) << server.Stdout() << server.Stderr();
  const std::string& out = server.Stdout();
  const size_t cfgAt = out.find("main \u25b6 &conf.cfg{CacheDir:\"/tmp\", BinDir:\"src\", Debug:false}\n");
  const size_t startingAt = out.find("main \u25b6 Server Starting...\n");
  EXPECT_NE(cfgAt, std::string::npos) << out;
  // The configuration dump must come before the starting message.
  EXPECT_LT(cfgAt, startingAt);
  // Stdout is a pipe here, yet the raw escape sequences around the level tags are still expected
  // in it.
  EXPECT_NE(out.find("\x1b[32m"), std::string::npos);
  EXPECT_NE(out.find("| NOTI 001\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("| NOTI 003\x1b[0m"), std::string::npos) << out;
}

TEST(Start, FlagsReachTheConfiguration) {
  const int port = FreePort();
  // Flags are given both as "-name value" and as "-name=value"; the relative cache path is
  // expected verbatim, not resolved.
  Subprocess server({binary(), "-binDir", "/opt/tools", "-cacheDir=rel/cache", "-port", std::to_string(port)},
                    {"GOPATH=/go/", "vexa_debug"});
  ASSERT_TRUE(server.WaitForStdout("port=")) << server.Stderr();
  EXPECT_NE(server.Stdout().find(R"(&conf.cfg{CacheDir:"rel/cache", BinDir:"/opt/tools", Debug:false})"),
            std::string::npos)
      << server.Stdout();
}

TEST(Start, ListenFailuresExitTwo) {
  // A port in use.
  const int busy = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port on the IPv6 wildcard address; getsockname reads it
  // back below.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin6_port);
  {
    // The holding socket stays open for this whole block, so the server must fail to listen and
    // exit with status 2.
    Subprocess server({binary(), "-port", std::to_string(port)});
    EXPECT_EQ(server.Wait(), 2);
    EXPECT_NE(server.Stderr().find("already in use"), std::string::npos) << server.Stderr();
  }
  ::close(busy);
  // Out-of-range values must also exit with status 2, with an invalid-port message on stderr.
  for (const char* bad : {"70000", "-1"}) {
    Subprocess server({binary(), "-port", bad});
    EXPECT_EQ(server.Wait(), 2) << bad;
    EXPECT_NE(server.Stderr().find("invalid port"), std::string::npos) << server.Stderr();
  }
}

TEST(Start, UsageAndBadFlagsExitTwo) {
  Subprocess help({binary(), "-h"});
  EXPECT_EQ(help.Wait(), 2);
  // rfind(prefix, 0) == 0 is a starts-with test: the usage text must begin with the binary's path
  // and list -binDir first.
  EXPECT_EQ(help.Stderr().rfind("Usage of " + binary() + ":\n  -binDir string\n", 0), 0u) << help.Stderr();
  EXPECT_EQ(help.Stdout(), "");

  Subprocess bad({binary(), "-port", "eighty"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_EQ(bad.Stderr().rfind("invalid value \"eighty\" for flag -port: parse error\nUsage of ", 0), 0u);
}

TEST(Start, DebugModeAppendsToTheLogFile) {
  // The log file path is fixed; only run where it is ours to touch.
  if (::access("/tmp/log.txt", F_OK) == 0 && ::access("/tmp/log.txt", W_OK) != 0) GTEST_SKIP();
  const int port = FreePort();
  std::string before;
  if (::access("/tmp/log.txt", F_OK) == 0) before = testing_support::ReadFile("/tmp/log.txt");
  {
    // Setting vexa_debug, even to 0, is expected to switch Debug on; the end of the inner block
    // kills the server before the log is read.
    Subprocess server({binary(), "-port", std::to_string(port)}, {"vexa_debug=0"});
    ASSERT_TRUE(server.WaitForStdout("port=")) << server.Stderr();
    EXPECT_NE(server.Stdout().find("Debug:true"), std::string::npos);
  }
  const std::string after = testing_support::ReadFile("/tmp/log.txt");
  // The old contents must remain as a prefix, and a new Debug:true must appear after them.
  EXPECT_EQ(after.rfind(before, 0), 0u) << "appended, not truncated";
  EXPECT_NE(after.find("Debug:true", before.size()), std::string::npos);
}

}  // namespace
