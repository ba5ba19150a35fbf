#include "app/task/image_model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/task/backup_store.hpp"
#include "app/util/strings.hpp"
#include "fake_tools.hpp"

namespace {

using task::TaskImage;
using task_testing::FakeTools;
using task_testing::newImage;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}


struct PipelineCase {
  const char* name;
  std::string file;   // name of the image file
  std::string bytes;  // its content
  std::vector<std::pair<std::string, std::string>> modes;
  std::vector<std::string> wantCalls;
  std::string wantError;  // "" for success
};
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
  EXPECT_EQ(image->IsCompressed(), c.wantError.empty());
  if (c.wantError.empty()) {
    EXPECT_LT(ReadFile(image->Path).size(), c.bytes.size());
    EXPECT_EQ(ReadFile(image->OriginalImagePath()), c.bytes);
  } else {
    EXPECT_EQ(ReadFile(image->Path), c.bytes) << "the original is back after a failure";
  }
}

using task_testing::MakeGIF;
using task_testing::MakeJPEG;
using task_testing::MakePNG;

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
  auto a = TaskImage::NewTaskImage("/a", 1), b = TaskImage::NewTaskImage("/b", 1);
  EXPECT_EQ(std::stoll(b->ID), std::stoll(a->ID) + 1);
}

TEST(TaskImage, LargerResultKeepsMeasuredSize) {
  FakeTools tools;
  TempDir images;
  tools.Mode("gifsicle", "grow");
  auto image = newImage(images / "a.gif", MakeGIF());
  EXPECT_EQ(image->Compress().Message(), "COMPRESS_LARGER");
  EXPECT_EQ(image->CompressedSize.load(), image->OriginalSize + 8);  // "padding\n"
  EXPECT_EQ(image->CompressedImagePath(), "");
  EXPECT_EQ(image->OriginalImagePath(), image->Path);
}

TEST(TaskImage, UnsupportedFormatsMakeNoBackup) {
  FakeTools tools;
  TempDir images;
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
  EXPECT_EQ(image->Restore().Message(), "not compressed");

  ASSERT_TRUE(image->Compress().Ok());
  const std::string backup = tools.CacheDir() + "/backup/" + util::Base64URL(image->Path);
  EXPECT_EQ(image->OriginalImagePath(), backup);
  EXPECT_EQ(image->CompressedImagePath(), image->Path);
  EXPECT_EQ(image->CompressedSize.load(), static_cast<std::int64_t>(original.size() / 2));
  EXPECT_EQ(ReadFile(backup), original);
  EXPECT_EQ(image->Compress().Message(), "already compressed");

  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(ReadFile(image->Path), original);
  EXPECT_EQ(image->CompressedSize.load(), 0);
  EXPECT_EQ(image->OriginalImagePath(), image->Path);
  EXPECT_EQ(image->CompressedImagePath(), "");
  EXPECT_TRUE(exists(backup)) << "the backup stays in the cache";
  EXPECT_EQ(image->Restore().Message(), "not compressed");
}

TEST(TaskImage, CacheDirThatIsAFileStopsBeforeAnyTool) {
  FakeTools tools;
  TempDir images;
  WriteFile(images / "cachefile", "x");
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
  task::SetSyncObserverForTest([&](const std::string& path) { synced.push_back(path); });
  auto image = newImage(images / "a.jpg", MakeJPEG());
  ASSERT_TRUE(image->Compress().Ok());
  task::SetSyncObserverForTest(nullptr);
  const std::string backup = tools.CacheDir() + "/backup/" + util::Base64URL(image->Path);
  // The file itself, then its directory, since the file was new.
  EXPECT_EQ(synced, (std::vector<std::string>{backup, tools.CacheDir() + "/backup"}));
}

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

TEST(OriginalsAreKept, FailedCopyBackLeavesTheBackupUntouchedAndRestorable) {
  FakeTools tools;
  TempDir images;
  const std::string original = MakeJPEG();
  auto image = newImage(images / "a.jpg", original);
  tools.Mode("cjpeg-mod", "breakfile");  // the image becomes a directory: copying back fails
  EXPECT_EQ(image->Compress().Message(), "exit status 3");
  const std::string backup = image->BackupPathForTest();
  ASSERT_EQ(ReadFile(backup), original);

  // Compressing again must not copy what is at the path over the backup.
  tools.Mode("cjpeg-mod", "shrink");
  const util::Error again = image->Compress();
  EXPECT_NE(again.Message().find("is only in its backup"), std::string::npos) << again.Message();
  EXPECT_EQ(ReadFile(backup), original);

  // Once the path is usable again, Restore puts the original back.
  ::rmdir(image->Path.c_str());
  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(ReadFile(image->Path), original);
  EXPECT_EQ(image->Restore().Message(), "not compressed");
}

TEST(OriginalsAreKept, PermissionBitsSurvive) {
  FakeTools tools;
  TempDir images;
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
  tools.Mode("advpng", "exit3");
  EXPECT_EQ(larger->Compress().Message(), "exit status 3");
  EXPECT_EQ(modeOf(larger->Path), 0640u);
}

TEST(OriginalsAreKept, TwoPathTextsOfOneFileNeverRunTogether) {
  FakeTools tools;
  TempDir images;
  tools.Sleep("cjpeg-mod", "0.3");
  auto a = newImage(images / "a.jpg", MakeJPEG());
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
