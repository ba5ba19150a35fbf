#include "app/util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> keys(const util::ImageFileSet& set) {
  std::vector<std::string> out;
  for (const auto& [k, v] : set) out.push_back(k);
  return out;
}

TEST(CopyFile, CreatesMissingDirectoriesAndTruncates) {
  TempDir dir;
  WriteFile(dir / "src", "short");
  ASSERT_TRUE(util::CopyFile(dir / "src", dir / "x/y/dst").Ok());
  EXPECT_EQ(ReadFile(dir / "x/y/dst"), "short");

  WriteFile(dir / "long", "a much longer destination text");
  ASSERT_TRUE(util::CopyFile(dir / "src", dir / "long").Ok());
  EXPECT_EQ(ReadFile(dir / "long"), "short");
}

TEST(CopyFile, MissingSourceCreatesNothing) {
  TempDir dir;
  util::Error err = util::CopyFile(dir / "nope", dir / "d/dst");
  ASSERT_FALSE(err.Ok());
  EXPECT_EQ(err.Message(), "open " + (dir / "nope") + ": No such file or directory");
  EXPECT_NE(::access((dir / "d").c_str(), F_OK), 0);
}

TEST(CopyFile, LargeFileIsCopiedWhole) {
  TempDir dir;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  WriteFile(dir / "big", big);
  ASSERT_TRUE(util::CopyFile(dir / "big", dir / "copy").Ok());
  EXPECT_EQ(ReadFile(dir / "copy"), big);
}

TEST(MkdirAll, ExistingFileIsNotADirectory) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(util::MkdirAll(dir / "a/b/c", 0777).Ok());
  EXPECT_TRUE(util::MkdirAll(dir / "a/b/c", 0777).Ok());
  EXPECT_EQ(util::MkdirAll(dir / "f/sub", 0777).Message(), "mkdir " + (dir / "f") + ": Not a directory");
}

TEST(GrepImages, ExtensionsAndDirectories) {
  TempDir dir;
  for (const char* name : {"A.PNG", "b.Jpeg", "c.gif", "d.webp", "e.png.bak", ".png"}) WriteFile(dir / name, "xy");
  WriteFile(dir / "f.jpg/inner.jpg", "abc");
  const auto set = util::GrepImages({dir.path()});
  EXPECT_EQ(keys(set), (std::vector<std::string>{dir / ".png", dir / "A.PNG", dir / "b.Jpeg", dir / "c.gif",
                                                 dir / "f.jpg/inner.jpg"}));
  EXPECT_EQ(set.at(dir / "f.jpg/inner.jpg").Size, 3);
}

TEST(GrepImages, RootsAsGiven) {
  TempDir dir;
  WriteFile(dir / "y.JPG", "x");
  WriteFile(dir / "sub/a.png", "x");
  // A file root keeps the caller's text; a directory root with a trailing
  // slash gives single-slash children; a missing root contributes nothing;
  // the same root twice gives each image once.
  const std::string fileRoot = dir.path() + "//y.JPG";
  EXPECT_EQ(keys(util::GrepImages({fileRoot})), std::vector<std::string>{fileRoot});
  EXPECT_EQ(keys(util::GrepImages({dir / "nope", dir.path() + "/sub/", dir / "sub"})),
            std::vector<std::string>{dir / "sub/a.png"});
}

TEST(GrepImages, SymlinksAreNotFollowed) {
  TempDir dir;
  WriteFile(dir / "real/a.png", "12345");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real/a.png").c_str(), (dir / "link.png").c_str()), 0);
  const auto set = util::GrepImages({dir.path()});
  EXPECT_EQ(keys(set), (std::vector<std::string>{dir / "link.png", dir / "real/a.png"}));
  EXPECT_EQ(set.at(dir / "link.png").Size, static_cast<std::int64_t>((dir / "real/a.png").size()));
}

// withoutDacOverride runs GrepImages in a child that has given up root's
// right to read any directory (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so
// permission bits apply to it as to any user; directly when not root.
std::vector<std::string> grepWithoutDacOverride(const std::vector<std::string>& roots) {
  if (::geteuid() != 0) return keys(util::GrepImages(roots));
  int fds[2];
  if (::pipe(fds) != 0) return {"!pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    std::string out;
    if (::syscall(SYS_capget, &hdr, caps) != 0) {
      out = "!capget failed\n";
    } else {
      caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      if (::syscall(SYS_capset, &hdr, caps) != 0) out = "!capset failed\n";
    }
    if (out.empty()) {
      for (const auto& k : keys(util::GrepImages(roots))) out += k + "\n";
    }
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

TEST(GrepImages, UnreadableDirectoryEndsThatRootOnly) {
  TempDir dir, other;
  WriteFile(dir / "a.png", "x");
  WriteFile(dir / "m/b.png", "x");
  WriteFile(dir / "z.png", "x");
  WriteFile(other / "o.gif", "x");
  ASSERT_EQ(::chmod((dir / "m").c_str(), 0), 0);
  // Found before the unreadable "m": kept; after it, under the same root: not
  // walked; the next root: walked.
  auto found = grepWithoutDacOverride({dir.path(), other.path()});
  if (found.size() == 1 && found[0].rfind('!', 0) == 0) GTEST_SKIP() << found[0];
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = {dir / "a.png", other / "o.gif"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
}

}  // namespace
