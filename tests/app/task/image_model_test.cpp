/*
 * Tests TaskImage::Compress and Restore against the FakeTools shell scripts. A parameter table
 * checks which tools run for which image bytes, and that the working copy in cache/work is always
 * removed. Further tests cover the backup and restore round trip, and the guards around the user's
 * file: the backup is flushed first, an earlier backup is moved aside, a failed write is undone, a
 * changed file is left alone, special files are refused, metadata survives, and two spellings of
 * one path are locked together. Each test builds its own FakeTools, which points conf::CFG at a
 * fresh tool and cache directory until it is destroyed.
 */
#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/task/backup_store.hpp"
#include "app/task/in_place_file.hpp"
#include "app/util/strings.hpp"
#include "fake_tools.hpp"

namespace {

using task::TaskImage;
using task_testing::FakeTools;
using task_testing::newImage;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// lstat is used so that a symbolic link, even a dangling one, counts as existing and is never
// followed.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}
// A missing directory sets ec and ends the loop, so it counts as 0 entries.
int entries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}


// modes sets each tool's behaviour, wantCalls lists the tool names in the order they are called,
// and wantError is the exact message, empty for success.
struct PipelineCase {
  const char* name;
  std::string file;   // name of the image file
  std::string bytes;  // its content
  std::vector<std::pair<std::string, std::string>> modes;
  std::vector<std::string> wantCalls;
  std::string wantError;  // "" for success
};
// Makes gtest print only the case name instead of the whole struct with its image bytes.
void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class Pipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(Pipeline, ToolOrderAndOutcome) {
  const PipelineCase& c = GetParam();
  FakeTools tools;
  TempDir images;
  for (const auto& [tool, mode] : c.modes) tools.Mode(tool, mode);
  auto image = newImage(images / c.file, c.bytes);

  const util::Error err = image->Compress();
  EXPECT_EQ(err.Message(), c.wantError);
  EXPECT_EQ(tools.Calls(), c.wantCalls) << tools.CallLog();
  // An image counts as compressed exactly when Compress succeeded.
  EXPECT_EQ(image->IsCompressed(), c.wantError.empty());
  if (c.wantError.empty()) {
    // On success the file is smaller and OriginalImagePath, the backup, holds the bytes that were
    // there before.
    EXPECT_LT(ReadFile(image->Path).size(), c.bytes.size());
    EXPECT_EQ(ReadFile(image->OriginalImagePath()), c.bytes);
  } else {
    EXPECT_EQ(ReadFile(image->Path), c.bytes) << "a failure leaves the file as it was";
  }
  EXPECT_EQ(entries(tools.CacheDir() + "/work"), 0) << "the working copy is removed on every way out";
  // The tools worked on a copy of the same name in a private folder.
  EXPECT_NE(tools.CallLog().find(tools.CacheDir() + "/work/"), std::string::npos) << tools.CallLog();
  EXPECT_EQ(tools.CallLog().find(image->Path), std::string::npos) << tools.CallLog();
  EXPECT_NE(tools.CallLog().find("/" + c.file), std::string::npos) << tools.CallLog();
}

using task_testing::MakeGIF;
using task_testing::MakeJPEG;
using task_testing::MakePNG;

// Tools are chosen by content, not by extension, as jpegNamedPng shows. A PNG with gAMA or iCCP,
// even after the image data, gets advdef instead of advpng, while cHRM alone does not; an acTL
// chunk skips the quantiser. Status 99 from the quantiser lets the pipeline go on, while another
// status or any stderr text stops it. An equal size counts as larger.
INSTANTIATE_TEST_SUITE_P(
    Table, Pipeline,
    ::testing::ValuesIn(std::vector<PipelineCase>{
        {"jpeg", "a.jpg", MakeJPEG(), {}, {"cjpeg-mod"}, ""},
        {"jpegNamedPng", "a.png", MakeJPEG(), {}, {"cjpeg-mod"}, ""},
        {"gif", "a.gif", MakeGIF(), {}, {"gifsicle"}, ""},
        {"pngPlain", "a.png", MakePNG(), {}, {"pngquant-mod", "advpng"}, ""},
        {"pngWithGamma", "a.png", MakePNG({"gAMA"}), {}, {"pngquant-mod", "advdef"}, ""},
        {"pngWithIccAfterData", "a.png", MakePNG() + task_testing::pngChunk("iCCP", "p"), {}, {"pngquant-mod", "advdef"}, ""},
        {"pngChromaticitiesOnly", "a.png", MakePNG({"cHRM"}), {}, {"pngquant-mod", "advpng"}, ""},
        {"quantiserStatus99", "a.png", MakePNG(), {{"pngquant-mod", "exit99"}}, {"pngquant-mod", "advpng"}, ""},
        {"quantiserOtherFailure", "a.png", MakePNG(), {{"pngquant-mod", "exit3"}}, {"pngquant-mod"}, "exit status 3"},
        {"quantiserWarning", "a.png", MakePNG(), {{"pngquant-mod", "warn"}}, {"pngquant-mod"}, "warning: something\n"},
        {"animatedPngKeepsItsChunks", "a.png", MakePNG({"acTL", "fcTL"}), {}, {"advdef"}, ""},
        {"losslessFailure", "a.png", MakePNG(), {{"advpng", "exit3"}}, {"pngquant-mod", "advpng"}, "exit status 3"},
        {"sameSize", "a.jpg", MakeJPEG(), {{"cjpeg-mod", "same"}}, {"cjpeg-mod"}, "COMPRESS_LARGER"},
        {"larger", "a.gif", MakeGIF(), {{"gifsicle", "grow"}}, {"gifsicle"}, "COMPRESS_LARGER"},
    }),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TaskImage, IdentifiersCount) {
  // Identifiers are decimal strings handed out consecutively.
  auto a = TaskImage::NewTaskImage("/a", 1), b = TaskImage::NewTaskImage("/b", 1);
  EXPECT_EQ(std::stoll(b->ID), std::stoll(a->ID) + 1);
}

TEST(TaskImage, LargerResultKeepsMeasuredSize) {
  FakeTools tools;
  TempDir images;
  tools.Mode("gifsicle", "grow");
  auto image = newImage(images / "a.gif", MakeGIF());
  EXPECT_EQ(image->Compress().Message(), "COMPRESS_LARGER");
  // "grow" appends "padding\n", 8 bytes, and that measured size is kept even though the result is
  // refused; the image still points at itself as the original.
  EXPECT_EQ(image->CompressedSize.load(), image->OriginalSize + 8);  // "padding\n"
  EXPECT_EQ(image->CompressedImagePath(), "");
  EXPECT_EQ(image->OriginalImagePath(), image->Path);
}

TEST(TaskImage, UnsupportedFormatsMakeNoBackup) {
  FakeTools tools;
  TempDir images;
  // BMP bytes under a .jpg name are refused by content, and a deleted file gives an empty format
  // name; neither calls a tool or leaves a backup.
  auto bmp = newImage(images / "a.jpg", task_testing::MakeBMP());
  EXPECT_EQ(bmp->Compress().Message(), "not supported format: bmp");
  auto gone = newImage(images / "b.png", MakePNG());
  ::unlink(gone->Path.c_str());
  EXPECT_EQ(gone->Compress().Message(), "not supported format: ");
  EXPECT_TRUE(tools.Calls().empty());
  EXPECT_FALSE(exists(tools.CacheDir() + "/backup/" + util::Base64URL(bmp->Path)));
}

TEST(TaskImage, CompressRestoreRoundTrip) {
  FakeTools tools;
  TempDir images;
  const std::string original = MakeJPEG();
  auto image = newImage(images / "photo.jpg", original);
  // Restore refuses before anything was compressed.
  EXPECT_EQ(image->Restore().Message(), "not compressed");

  ASSERT_TRUE(image->Compress().Ok());
  // The backup is named by Base64URL of the full path inside cache/backup and holds the original
  // bytes, while the image's path now holds the result.
  const std::string backup = tools.CacheDir() + "/backup/" + util::Base64URL(image->Path);
  EXPECT_EQ(image->OriginalImagePath(), backup);
  EXPECT_EQ(image->CompressedImagePath(), image->Path);
  // The default "shrink" keeps the first half, so the result is original.size() / 2 bytes.
  EXPECT_EQ(image->CompressedSize.load(), static_cast<std::int64_t>(original.size() / 2));
  EXPECT_EQ(ReadFile(backup), original);
  EXPECT_EQ(image->Compress().Message(), "already compressed");

  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(ReadFile(image->Path), original);
  EXPECT_EQ(image->CompressedSize.load(), 0);
  EXPECT_EQ(image->OriginalImagePath(), image->Path);
  EXPECT_EQ(image->CompressedImagePath(), "");
  // Restoring copies the backup back but keeps the backup in the cache; a second Restore is
  // refused.
  EXPECT_TRUE(exists(backup)) << "the backup stays in the cache";
  EXPECT_EQ(image->Restore().Message(), "not compressed");
}

TEST(TaskImage, CacheDirThatIsAFileStopsBeforeAnyTool) {
  FakeTools tools;
  TempDir images;
  WriteFile(images / "cachefile", "x");
  // With the cache path a regular file, Compress stops at mkdir before any tool runs and leaves
  // the image as it was.
  tools.Config().CacheDir = images / "cachefile";
  auto image = newImage(images / "a.jpg", MakeJPEG());
  const util::Error err = image->Compress();
  EXPECT_EQ(err.Message(), "mkdir " + (images / "cachefile") + ": Not a directory");
  EXPECT_TRUE(tools.Calls().empty());
  EXPECT_EQ(ReadFile(image->Path), MakeJPEG());
}

// --- What keeps originals safe beyond the plain pipeline ---

TEST(OriginalsAreKept, BackupIsFlushedBeforeAnyToolRuns) {
  FakeTools tools;
  TempDir images;
  std::vector<std::string> synced;
  // The observer records every path that is synced; it is cleared before any assertion so later
  // tests are not affected.
  task::SetSyncObserverForTest([&](const std::string& path) { synced.push_back(path); });
  auto image = newImage(images / "a.jpg", MakeJPEG());
  ASSERT_TRUE(image->Compress().Ok());
  task::SetSyncObserverForTest(nullptr);
  const std::string backup = tools.CacheDir() + "/backup/" + util::Base64URL(image->Path);
  // The file itself, then its directory, since the file was new.
  EXPECT_EQ(synced, (std::vector<std::string>{backup, tools.CacheDir() + "/backup"}));
}

// The backup path already holds different bytes and ".1" is taken, so the old backup must move to
// ".2" before the new one is written, and ".1" is left alone.
TEST(OriginalsAreKept, AnEarlierDifferentBackupIsMovedAside) {
  FakeTools tools;
  TempDir images;
  const std::string trueOriginal = MakeJPEG() + "the true original";
  // A compressed file of an earlier run, whose backup holds the true original.
  auto image = newImage(images / "a.jpg", MakeJPEG());
  const std::string backup = tools.CacheDir() + "/backup/" + util::Base64URL(image->Path);
  WriteFile(backup, trueOriginal);
  WriteFile(backup + ".1", "taken");
  ASSERT_TRUE(image->Compress().Ok());
  EXPECT_EQ(ReadFile(backup + ".2"), trueOriginal);
  EXPECT_EQ(ReadFile(backup + ".1"), "taken");
  EXPECT_EQ(ReadFile(backup), MakeJPEG());

  // A backup that holds the same bytes is simply written again.
  auto same = newImage(images / "b.jpg", MakeJPEG());
  const std::string sameBackup = tools.CacheDir() + "/backup/" + util::Base64URL(same->Path);
  WriteFile(sameBackup, MakeJPEG());
  ASSERT_TRUE(same->Compress().Ok());
  EXPECT_FALSE(exists(sameBackup + ".1"));
}

// A write of the result into the file that fails half-way is undone from
// the backup at once; when that fails too, the original is remembered to be
// only in the backup, which nothing then overwrites.
TEST(OriginalsAreKept, FailedWriteInPlaceIsUndone) {
  FakeTools tools;
  TempDir images;
  const std::string original = MakeJPEG();
  int failures = 1;
  // The hook is called for each write into the image; while failures is above zero it leaves
  // partial bytes and returns EIO, otherwise it returns 0.
  task::SetReplaceHookForTest([&](const std::string& path) {
    if (failures == 0) return 0;
    --failures;
    WriteFile(path, "half-written");  // what a write that stopped early leaves
    return EIO;
  });
  auto image = newImage(images / "a.jpg", original);
  // One failure: writing the result fails, the undo from the backup succeeds, and the file holds
  // the original again.
  EXPECT_EQ(image->Compress().Message(), "write " + image->Path + ": Input/output error");
  EXPECT_EQ(ReadFile(image->Path), original);
  EXPECT_FALSE(image->IsCompressed());

  // Two failures: the undo fails too, so the file keeps partial bytes and the original exists only
  // in the backup.
  failures = 2;  // the result and the undo both fail
  EXPECT_EQ(image->Compress().Message(), "write " + image->Path + ": Input/output error");
  const std::string backup = image->BackupPathForTest();
  ASSERT_EQ(ReadFile(backup), original);
  // The next Compress first tries to put the original back; that write fails, so Compress refuses
  // with "is only in its backup" and the backup is not overwritten by the broken file.
  failures = 1;  // compressing again must first put the original back
  const util::Error again = image->Compress();
  EXPECT_NE(again.Message().find("is only in its backup"), std::string::npos) << again.Message();
  EXPECT_EQ(ReadFile(backup), original);

  // With the hook cleared, Restore can finally copy the original back, and after that the image is
  // no longer compressed.
  task::SetReplaceHookForTest(nullptr);
  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(ReadFile(image->Path), original);
  EXPECT_EQ(image->Restore().Message(), "not compressed");
}

// The user's file is touched only when it is still the one backed up.
TEST(OriginalsAreKept, FileChangedDuringCompressionIsLeftAsItIs) {
  // Each change is applied to the image while its tool runs; exists and after describe the file
  // afterwards, and an empty after skips the byte check.
  struct change {
    const char* name;
    std::function<void(const std::string& path)> apply;
    bool exists;
    std::string after;  // the file's bytes afterwards, when it exists
  };
  const std::vector<change> changes = {
      {"edited in place", [](const std::string& p) { WriteFile(p, MakeJPEG() + " edited"); }, true,
       MakeJPEG() + " edited"},
      {"replaced by rename",
       [](const std::string& p) {
         WriteFile(p + ".new", MakeJPEG() + " new");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       true, MakeJPEG() + " new"},
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }, false, ""},
      {"made a link", [](const std::string& p) {
         ::unlink(p.c_str());
         // The path becomes a link to a system file; after is empty so the link target's contents
         // are never compared.
         ASSERT_EQ(::symlink("/etc/hostname", p.c_str()), 0);
       }, true, ""},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    TempDir images;
    // A 0.3 s delay in the tool leaves time to apply the change after WaitRunning and before the
    // result would be written.
    tools.Sleep("cjpeg-mod", "0.3");
    auto image = newImage(images / "a.jpg", MakeJPEG());
    util::Error err;
    std::thread worker([&] { err = image->Compress(); });
    EXPECT_TRUE(tools.WaitRunning());
    c.apply(image->Path);
    worker.join();
    EXPECT_EQ(err.Message(), "file changed during compression");
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(exists(image->Path), c.exists);
    if (!c.after.empty()) {
      EXPECT_EQ(ReadFile(image->Path), c.after);
    }
    // Whatever the change, the backup still holds the bytes that were compressed and the work
    // folder is empty.
    EXPECT_EQ(ReadFile(image->BackupPathForTest()), MakeJPEG()) << "the backup keeps what was compressed";
    EXPECT_EQ(entries(tools.CacheDir() + "/work"), 0);
  }
}

TEST(OriginalsAreKept, ReadOnlyAndSpecialFilesAreLeftAlone) {
  FakeTools tools;
  TempDir images;
  auto readOnly = newImage(images / "r.jpg", MakeJPEG());
  ::chmod(readOnly->Path.c_str(), 0444);
  EXPECT_EQ(readOnly->Compress().Message(), "file is read-only");
  EXPECT_FALSE(exists(tools.CacheDir() + "/backup/" + util::Base64URL(readOnly->Path)));

  // A FIFO or a link put where an image was taken in: refused at once.
  auto fifo = newImage(images / "p.png", MakePNG());
  ::unlink(fifo->Path.c_str());
  ASSERT_EQ(::mkfifo(fifo->Path.c_str(), 0644), 0);
  auto link = newImage(images / "l.png", MakePNG());
  ::unlink(link->Path.c_str());
  ASSERT_EQ(::symlink((images / "r.jpg").c_str(), link->Path.c_str()), 0);
  ::alarm(20);  // blocking on the FIFO fails instead of hanging
  EXPECT_EQ(fifo->Compress().Message(), "open " + fifo->Path + ": not a regular file");
  EXPECT_EQ(link->Compress().Message(), "open " + link->Path + ": not a regular file");
  ::alarm(0);
  EXPECT_TRUE(tools.Calls().empty());
  // The link is still a link afterwards, so it was neither followed nor replaced.
  EXPECT_TRUE(S_ISLNK(statOf(link->Path).st_mode));
  EXPECT_EQ(ReadFile(readOnly->Path), MakeJPEG());
}

// A file of another user with its own mode and old dates, compressed by a
// tool that writes a new file: the user's file is the same inode with the
// same owner, group, mode and times; the cache is private.
TEST(OriginalsAreKept, OwnerModeTimesAndLinksSurviveCompressAndRestore) {
  // Only root can hand the file to another owner and group.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  FakeTools tools;
  TempDir images;
  // With umask 0, the 0700 and 0600 cache modes checked below can only come from modes that
  // Compress sets itself.
  const mode_t savedUmask = ::umask(0);
  tools.Mode("pngquant-mod", "replace");
  const std::string original = MakePNG();
  auto image = newImage(images / "theirs.png", original);
  ASSERT_EQ(::chown(image->Path.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(image->Path.c_str(), 0640), 0);
  // The access time and the modification time, in that order, each with nanoseconds so that
  // truncation would show.
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image->Path.c_str(), times, 0), 0);
  // A hard link shares the inode, so it seeing the result proves that the result was written into
  // the file rather than renamed over it.
  ASSERT_EQ(::link(image->Path.c_str(), (images / "hardlink.png").c_str()), 0);
  const struct stat before = statOf(image->Path);

  const auto expectSameMetadata = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const struct stat now = statOf(image->Path);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_uid, 4321u);
    EXPECT_EQ(now.st_gid, 4322u);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_EQ(now.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(now.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, times[1].tv_nsec);
  };
  ASSERT_TRUE(image->Compress().Ok());
  ::umask(savedUmask);
  expectSameMetadata("compressed");
  EXPECT_EQ(ReadFile(images / "hardlink.png"), ReadFile(image->Path)) << "a hard link sees the result";
  EXPECT_LT(ReadFile(image->Path).size(), original.size());
  EXPECT_EQ(modeOf(tools.CacheDir() + "/backup"), 0700u);
  EXPECT_EQ(modeOf(tools.CacheDir() + "/work"), 0700u);
  EXPECT_EQ(modeOf(image->BackupPathForTest()), 0600u);
  EXPECT_EQ(entries(tools.CacheDir() + "/work"), 0);

  ASSERT_TRUE(image->Restore().Ok());
  expectSameMetadata("restored");
  EXPECT_EQ(ReadFile(image->Path), original);

  // A compressed file that is gone is made again, as it was.
  ASSERT_TRUE(image->Compress().Ok());
  ::unlink(image->Path.c_str());
  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(ReadFile(image->Path), original);
  const struct stat remade = statOf(image->Path);
  EXPECT_EQ(remade.st_uid, 4321u);
  EXPECT_EQ(remade.st_gid, 4322u);
  EXPECT_EQ(remade.st_mode & 07777, 0640u);
  EXPECT_EQ(remade.st_mtim.tv_sec, times[1].tv_sec);
}

TEST(OriginalsAreKept, PermissionBitsSurvive) {
  FakeTools tools;
  TempDir images;
  // "replace" leaves a new 0644 file in place of the working copy, yet the user's file must keep
  // 0600 after compress and after restore.
  tools.Mode("pngquant-mod", "replace");  // rewrites the image as a new 0644 file
  auto image = newImage(images / "private.png", MakePNG());
  ::chmod(image->Path.c_str(), 0600);
  ASSERT_TRUE(image->Compress().Ok());
  EXPECT_EQ(modeOf(image->Path), 0600u);
  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(modeOf(image->Path), 0600u);

  tools.Mode("pngquant-mod", "replace");
  auto larger = newImage(images / "private2.png", MakePNG());
  ::chmod(larger->Path.c_str(), 0640);
  // The quantiser replaces the working copy and then advpng fails, and the user's file keeps its
  // 0640 mode.
  tools.Mode("advpng", "exit3");
  EXPECT_EQ(larger->Compress().Message(), "exit status 3");
  EXPECT_EQ(modeOf(larger->Path), 0640u);
}

TEST(OriginalsAreKept, TwoPathTextsOfOneFileNeverRunTogether) {
  FakeTools tools;
  TempDir images;
  tools.Sleep("cjpeg-mod", "0.3");
  auto a = newImage(images / "a.jpg", MakeJPEG());
  // The same file reached through a doubled slash; the watch must never see two tools at once, so
  // both Compress calls are serialised on the one file.
  auto b = TaskImage::NewTaskImage(images.path() + "//a.jpg", a->OriginalSize);
  task_testing::RunningWatch watch(tools.BinDir());
  util::Error ea, eb;
  std::thread ta([&] { ea = a->Compress(); }), tb([&] { eb = b->Compress(); });
  ta.join();
  tb.join();
  EXPECT_EQ(watch.Stop(), 1);
  EXPECT_EQ(tools.Calls().size(), 2u);
  EXPECT_TRUE(ea.Ok() && eb.Ok()) << ea.Message() << eb.Message();
  // Each image keeps its own backup; whichever ran first holds the original.
  EXPECT_TRUE(ReadFile(a->BackupPathForTest()) == MakeJPEG() || ReadFile(b->BackupPathForTest()) == MakeJPEG());
}

}  // namespace
