/*
 * Tests for the file helpers in util: copying, folder creation, image discovery, private cache
 * folders and files, and opening only regular files. Each test builds its own tree in a TempDir,
 * calls one helper, and checks the returned error text, the files left on disk and their modes.
 * For GrepImages it also checks the ordered list of keys and the lines logged through a
 * captureLogger. Tests that create FIFOs arm alarm first, so a helper that blocks while opening
 * one kills the run instead of hanging it. The unreadable-folder test goes through
 * grepWithoutDacOverride, which drops root's read-any-folder rights in a forked child.
 */
#include "app/util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Copies keys in the set's iteration order, so comparisons also check order; the expected vectors
// are written in byte order, e.g. ".png" before "A.PNG" before "b.Jpeg".
std::vector<std::string> keys(const util::ImageFileSet& set) {
  std::vector<std::string> out;
  for (const auto& [k, v] : set) out.push_back(k);
  return out;
}

TEST(CopyFile, CreatesMissingDirectoriesAndTruncates) {
  TempDir dir;
  WriteFile(dir / "src", "short");
  // The destination's folders x and x/y do not exist yet, so CopyFile must create them.
  ASSERT_TRUE(util::CopyFile(dir / "src", dir / "x/y/dst").Ok());
  EXPECT_EQ(ReadFile(dir / "x/y/dst"), "short");

  WriteFile(dir / "long", "a much longer destination text");
  // The destination holds 30 bytes and the source 5; without truncation the copy would read
  // "short" followed by the old tail.
  ASSERT_TRUE(util::CopyFile(dir / "src", dir / "long").Ok());
  EXPECT_EQ(ReadFile(dir / "long"), "short");
}

TEST(CopyFile, MissingSourceCreatesNothing) {
  TempDir dir;
  util::Error err = util::CopyFile(dir / "nope", dir / "d/dst");
  ASSERT_FALSE(err.Ok());
  // The error names the call and the path, then gives the system's text for the failure.
  EXPECT_EQ(err.Message(), "open " + (dir / "nope") + ": No such file or directory");
  // Folder d must not exist afterwards, so the destination's folders are made only once the source
  // has opened.
  EXPECT_NE(::access((dir / "d").c_str(), F_OK), 0);
}

TEST(CopyFile, LargeFileIsCopiedWhole) {
  TempDir dir;
  // 3 << 20 is 3 MiB, so a copy that stops after a partial read or write leaves a shorter file.
  std::string big(3 << 20, '\0');
  // Byte i is i*7 plus i/2048, cut to a char, so the pattern shifts every 2048 bytes and a chunk
  // written twice or out of place differs from the original.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  WriteFile(dir / "big", big);
  ASSERT_TRUE(util::CopyFile(dir / "big", dir / "copy").Ok());
  EXPECT_EQ(ReadFile(dir / "copy"), big);
}

TEST(MkdirAll, ExistingFileIsNotADirectory) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(util::MkdirAll(dir / "a/b/c", 0777).Ok());
  // A second call on a folder that already exists still succeeds.
  EXPECT_TRUE(util::MkdirAll(dir / "a/b/c", 0777).Ok());
  // The message names f, the first component that exists but is not a folder, not the full path
  // asked for.
  EXPECT_EQ(util::MkdirAll(dir / "f/sub", 0777).Message(), "mkdir " + (dir / "f") + ": Not a directory");
}

TEST(GrepImages, ExtensionsAndDirectories) {
  TempDir dir;
  // Extensions match without regard to case and only as the name's last suffix: d.webp and
  // e.png.bak stay out, while .png, a name that is only the suffix, comes in.
  for (const char* name : {"A.PNG", "b.Jpeg", "c.gif", "d.webp", "e.png.bak", ".png"}) WriteFile(dir / name, "xy");
  // A folder whose name looks like an image is walked, not taken as one; only its inner file
  // appears.
  WriteFile(dir / "f.jpg/inner.jpg", "abc");
  const auto set = util::GrepImages({dir.path()});
  EXPECT_EQ(keys(set), (std::vector<std::string>{dir / ".png", dir / "A.PNG", dir / "b.Jpeg", dir / "c.gif",
                                                 dir / "f.jpg/inner.jpg"}));
  // Size is the byte count of the file's content, 3 for "abc".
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
  // dir/nope is missing, and sub is given twice, once with a trailing slash; the result still
  // holds sub/a.png only once.
  EXPECT_EQ(keys(util::GrepImages({dir / "nope", dir.path() + "/sub/", dir / "sub"})),
            std::vector<std::string>{dir / "sub/a.png"});
}

// captureLogger is a logger that keeps every line, DEBUG included, as
// "<level> <text>" ("trace ..." for DEBUG, "warning ..." for WARNING).
struct captureLogger {
  // The stream lives on the heap, so the address the sink writes to stays fixed.
  std::shared_ptr<std::ostringstream> text = std::make_shared<std::ostringstream>();
  // This member is initialised after text because of the member order, and the sink needs the
  // stream; the lambda runs once, at construction.
  util::Logger log = [this] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*text);
    // "%l" writes the level's name and "%v" the message, giving lines such as "trace skip ...".
    sink->set_pattern("%l %v");
    auto l = std::make_shared<spdlog::logger>("test", sink);
    // Trace is the lowest level, so every line reaches the sink.
    l->set_level(spdlog::level::trace);
    return l;
  }();
  // Splits the captured text at newlines, one entry per logged line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(text->str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// unixSocket makes a socket file at `path`.
void unixSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is copied into sun_path and cut to its size if it is longer.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file at path; closing the descriptor leaves the file in place for the
  // walk to find.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

TEST(GrepImages, OnlyRegularFilesInsideAFolder) {
  TempDir dir, outside;
  WriteFile(dir / "real/a.png", "12345");
  WriteFile(outside / "secret.txt", "not an image");
  // Every entry from here on has an image name but is not a regular file inside the walked folder:
  // a link to a folder, a link to an image, a link to a file outside, a FIFO and a socket.
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linkdir.png").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real/a.png").c_str(), (dir / "link.png").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir / "s.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "p.png").c_str(), 0644), 0);
  unixSocket(dir / "u.gif");
  captureLogger logger;
  ::alarm(20);  // a walk that blocks on the FIFO fails instead of hanging
  const auto set = util::GrepImages({dir.path()}, logger.log);
  ::alarm(0);
  // Only the image reached through the real folder enters.
  EXPECT_EQ(keys(set), std::vector<std::string>{dir / "real/a.png"});
  // Each refused entry gives one DEBUG line naming its kind, in path order.
  EXPECT_EQ(logger.Lines(), (std::vector<std::string>{
                                "trace skip " + (dir / "link.png") + ": symbolic link",
                                "trace skip " + (dir / "linkdir.png") + ": symbolic link",
                                "trace skip " + (dir / "p.png") + ": FIFO",
                                "trace skip " + (dir / "s.png") + ": symbolic link",
                                "trace skip " + (dir / "u.gif") + ": socket",
                            }));
  struct stat st {};
  // The walk must leave the link itself in place, still a link.
  ASSERT_EQ(::lstat((dir / "link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(GrepImages, RootsThatAreLinksAreFollowed) {
  TempDir dir, outside;
  WriteFile(dir / "real/a.png", "12345");
  WriteFile(dir / "real/sub/b.gif", "1");
  // This link inside real is not followed when real is walked; the expected list has no
  // folderlink/inner entry.
  ASSERT_EQ(::symlink((dir / "real/sub").c_str(), (dir / "real/inner").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "folderlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real/a.png").c_str(), (dir / "filelink.jpg").c_str()), 0);
  WriteFile(outside / "secret.txt", "x");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir / "textlink.png").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0644), 0);

  // A folder named through a link is walked, with or without a trailing
  // slash, under the caller's text; the link inside it is not followed.
  const std::vector<std::string> want = {dir / "folderlink/a.png", dir / "folderlink/sub/b.gif"};
  EXPECT_EQ(keys(util::GrepImages({dir / "folderlink"})), want);
  EXPECT_EQ(keys(util::GrepImages({dir / "folderlink/"})), want);
  // A link to an image enters as the image it names; a link to a file of
  // another kind, and a FIFO, do not enter at all.
  captureLogger logger;
  ::alarm(20);
  // filelink.jpg enters under the path of the image it names, real/a.png.
  const auto set = util::GrepImages({dir / "filelink.jpg", dir / "textlink.png", dir / "fifo.png"}, logger.log);
  ::alarm(0);
  EXPECT_EQ(keys(set), std::vector<std::string>{dir / "real/a.png"});
  // Size 5 is the length of "12345" in the named file.
  EXPECT_EQ(set.at(dir / "real/a.png").Size, 5);
  // Two lines are logged in all for these three roots.
  EXPECT_EQ(logger.Lines().size(), 2u);
}

// withoutDacOverride runs GrepImages in a child that has given up root's
// right to read any directory (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so
// permission bits apply to it as to any user; directly when not root.
// Lines logged at WARNING come back as "warning <text>" after the paths.
std::vector<std::string> grepWithoutDacOverride(const std::vector<std::string>& roots) {
  // Returns the found paths, then any WARNING lines.
  const auto grep = [&] {
    captureLogger logger;
    std::vector<std::string> out = keys(util::GrepImages(roots, logger.log));
    for (const auto& line : logger.Lines()) {
      if (line.rfind("warning ", 0) == 0) out.push_back(line);
    }
    return out;
  };
  // Without root, permission bits already apply, so no child is needed.
  if (::geteuid() != 0) return grep();
  int fds[2];
  // Setup failures come back as one line starting with "!", which the caller turns into a skipped
  // test.
  if (::pipe(fds) != 0) return {"!pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The version 3 header with pid 0 names the calling process; version 3 reads two 32-bit words
    // per set, hence caps[2].
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    std::string out;
    if (::syscall(SYS_capget, &hdr, caps) != 0) {
      out = "!capget failed\n";
    } else {
      // Both capabilities are numbered below 32, so they sit in the first word; only the effective
      // set is cleared.
      caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      if (::syscall(SYS_capset, &hdr, caps) != 0) out = "!capset failed\n";
    }
    // GrepImages runs only once the rights were dropped; otherwise only the "!" line is sent.
    if (out.empty()) {
      for (const auto& k : grep()) out += k + "\n";
    }
    // _exit ends the child without running the test framework's exit handlers; a short write exits
    // with status 4.
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which comes once the child has exited and its write end is closed.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  // Splits on newlines; any text after the last newline is dropped.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

TEST(GrepImages, UnreadableFolderIsSkippedWithAWarning) {
  TempDir dir, other;
  WriteFile(dir / "a.png", "x");
  WriteFile(dir / "m/b.png", "x");
  WriteFile(dir / "z.png", "x");
  WriteFile(other / "o.gif", "x");
  // Mode 0 makes m unreadable to any user who lacks the dropped rights.
  ASSERT_EQ(::chmod((dir / "m").c_str(), 0), 0);
  // The unreadable "m" is skipped; its siblings after it and the next root
  // are walked.
  auto found = grepWithoutDacOverride({dir.path(), other.path()});
  // A "!" line means the child could not set up, so the test is skipped with that text.
  if (found.size() == 1 && found[0].rfind('!', 0) == 0) GTEST_SKIP() << found[0];
  // Warning lines come after the paths, so both lists are sorted before they are compared.
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = {dir / "a.png", dir / "z.png", other / "o.gif",
                                   "warning skip unreadable folder: open " + (dir / "m") + ": Permission denied"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
}

// lstat reports a link's own mode; a failed lstat leaves st zeroed, giving 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // 07777 keeps the permission bits plus setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST(PrivateCache, FoldersAre0700AndFiles0600WhateverTheUmask) {
  TempDir dir;
  // With umask 0 nothing masks the modes the helpers ask for, so 0700 and 0600 must be set by the
  // helpers themselves.
  const mode_t saved = ::umask(0);
  // New, and left 0755 by an older version: both end 0700.
  EXPECT_TRUE(util::MakePrivateDir(dir / "cache/backup").Ok());
  // An existing 0755 folder must be narrowed to 0700, not left as found.
  ASSERT_EQ(::mkdir((dir / "cache/thumbnail").c_str(), 0755), 0);
  EXPECT_TRUE(util::MakePrivateDir(dir / "cache/thumbnail").Ok());
  // Files: new, and an existing 0644 one.
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  EXPECT_TRUE(util::WritePrivateFile(dir / "cache/thumbnail/new", bytes).Ok());
  WriteFile(dir / "cache/thumbnail/old", "old bytes");
  ::chmod((dir / "cache/thumbnail/old").c_str(), 0644);
  EXPECT_TRUE(util::WritePrivateFile(dir / "cache/thumbnail/old", bytes).Ok());
  WriteFile(dir / "src", "source bytes");
  // The Result holds an owner of the descriptor; Value().get() passes the raw number.
  auto src = util::OpenRegular(dir / "src", O_RDONLY);
  ASSERT_TRUE(src.Ok());
  WriteFile(dir / "cache/backup/old", "a longer old backup");
  ::chmod((dir / "cache/backup/old").c_str(), 0755);
  // The old backup is longer than the source and is 0755; the checks below show it replaced whole
  // and set to 0600.
  EXPECT_TRUE(util::CopyFdToPrivateFile(src.Value().get(), dir / "cache/backup/old").Ok());
  EXPECT_TRUE(util::CopyFdToPrivateFile(src.Value().get(), dir / "cache/backup/new").Ok());
  ::umask(saved);

  EXPECT_EQ(modeOf(dir / "cache/backup"), 0700u);
  EXPECT_EQ(modeOf(dir / "cache/thumbnail"), 0700u);
  for (const char* f : {"cache/thumbnail/new", "cache/thumbnail/old", "cache/backup/old", "cache/backup/new"}) {
    EXPECT_EQ(modeOf(dir / f), 0600u) << f;
  }
  EXPECT_EQ(ReadFile(dir / "cache/thumbnail/old"), "\x01\x02\x03");
  EXPECT_EQ(ReadFile(dir / "cache/backup/old"), "source bytes");
}

TEST(PrivateCache, FolderThatIsALinkOrAFileIsRefused) {
  TempDir dir, elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "backup").c_str()), 0);
  // A folder reached through a link is refused even though its target is a folder.
  EXPECT_EQ(util::MakePrivateDir(dir / "backup").Message(), "cache folder " + (dir / "backup") + " is not the server's own");
  WriteFile(dir / "file", "x");
  EXPECT_EQ(util::MakePrivateDir(dir / "file").Message(), "mkdir " + (dir / "file") + ": Not a directory");
  // Giving a folder to another owner needs root, so this case runs only as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 4321, 4321), 0);
    EXPECT_EQ(util::MakePrivateDir(dir / "theirs").Message(), "cache folder " + (dir / "theirs") + " is not the server's own");
  }
}

TEST(OpenRegular, SpecialFilesAndLinksFailWithoutBlocking) {
  TempDir dir;
  WriteFile(dir / "a.png", "x");
  ASSERT_EQ(::mkfifo((dir / "p.png").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "a.png").c_str(), (dir / "l.png").c_str()), 0);
  ::alarm(20);  // blocking on the FIFO fails instead of hanging
  // A FIFO, a link to a regular file and a folder are each refused, for reading and for writing
  // alike.
  for (const char* name : {"p.png", "l.png", "."}) {
    for (int flags : {O_RDONLY, O_WRONLY}) {
      auto r = util::OpenRegular(dir / name, flags);
      EXPECT_EQ(r.Err().Message(), "open " + (dir / name) + ": not a regular file") << name << " " << flags;
    }
    // util::ReadFile refuses them with the same message.
    EXPECT_EQ(util::ReadFile(dir / name).Err().Message(), "open " + (dir / name) + ": not a regular file");
  }
  ::alarm(0);
  // The regular file itself opens.
  EXPECT_TRUE(util::OpenRegular(dir / "a.png", O_RDONLY).Ok());
}

}  // namespace
