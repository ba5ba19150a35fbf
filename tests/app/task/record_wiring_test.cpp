// Compression and restore with the durable record: a file compressed before
// is recognised under any spelling without running a tool, a changed file
// is a new original, the order of writes, and a backup that is not the
// recorded original is never copied back.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/record/store.hpp"
#include "app/task/in_place_file.hpp"
#include "app/util/file_names.hpp"
#include "app/util/sha256.hpp"
#include "fake_tools.hpp"

namespace {

using task::TaskImage;
using task_testing::FakeTools;
using task_testing::MakePNG;
using task_testing::newImage;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Each test gets fake tools, a directory for images, and a record store opened in the tools' cache
// directory and installed as the task layer's record, so every Compress and Restore in these tests
// reads and writes durable rows.
class WithRecord : public testing::Test {
 protected:
  WithRecord() {
    auto opened = record::Store::Open(tools_.CacheDir());
    // A store that cannot open stops the fixture with an exception carrying the store's message,
    // rather than leaving store_ null for the tests to dereference.
    if (!opened.Ok()) throw std::runtime_error(opened.Err().Message());
    store_ = std::move(opened).Value();
    // The task layer gets a raw pointer; store_ keeps ownership, and the destructor body clears
    // the pointer before the members, store_ among them, are destroyed.
    task::SetRecord(store_.get());
  }
  ~WithRecord() override {
    task::SetRecord(nullptr);
    task::SetReplaceHookForTest(nullptr);
  }

  // The lookup goes through the canonical path, so any spelling of a file finds its one row; a
  // missing row fails the test and returns a default Entry so the caller's field checks still run.
  record::Entry row(const std::string& path) {
    auto found = store_->Find(util::CanonicalPath(path).Value());
    EXPECT_TRUE(found.Ok() && found.Value().has_value()) << path;
    return found.Ok() && found.Value() ? *found.Value() : record::Entry{};
  }

  FakeTools tools_;
  TempDir images_;
  std::unique_ptr<record::Store> store_;
};

TEST_F(WithRecord, ACompressedFileIsRecognisedUnderAnySpellingAndRestoresItsOriginal) {
  const std::string original = MakePNG();
  // The directory x must exist for the spelling x/../a.png below to resolve.
  std::filesystem::create_directory(images_ / "x");
  auto first = newImage(images_ / "a.png", original);
  ASSERT_TRUE(first->Compress().Ok());
  const std::string compressed = ReadFile(first->Path);
  ASSERT_LT(compressed.size(), original.size());
  // This snapshot of tool runs must stay unchanged through every later compression of the same
  // file.
  const auto calls = tools_.Calls();

  // Each new image stands for a restart or a /remove and /include: the
  // size discovery reports is the compressed one.
  std::vector<task::ImagePtr> again;
  for (const std::string& spelling : {images_ / "a.png", images_.path() + "//a.png", images_ / "x/../a.png"}) {
    SCOPED_TRACE(spelling);
    // The size passed in is the compressed one, as discovery would see it on disk after a restart.
    auto image = TaskImage::NewTaskImage(spelling, static_cast<std::int64_t>(compressed.size()));
    ASSERT_TRUE(image->Compress().Ok());
    EXPECT_EQ(tools_.Calls(), calls) << "no tool runs for a recognised file";
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->OriginalSize.load(), static_cast<std::int64_t>(original.size()));
    EXPECT_EQ(image->CompressedSize.load(), static_cast<std::int64_t>(compressed.size()));
    EXPECT_EQ(ReadFile(image->OriginalImagePath()), original);
    // A second Compress on an image that is already compressed reports "already compressed" and
    // does nothing more.
    EXPECT_EQ(image->Compress().Message(), "already compressed");
    again.push_back(image);
  }
  // Recognising the file never rewrote it.
  EXPECT_EQ(ReadFile(first->Path), compressed);

  // Restoring through the last spelling puts the original back at the first path and closes the
  // row as kRestored.
  ASSERT_TRUE(again.back()->Restore().Ok());
  EXPECT_EQ(ReadFile(first->Path), original);
  EXPECT_EQ(row(first->Path).State, record::EntryState::kRestored);
}

TEST_F(WithRecord, AFileEditedSinceIsANewOriginalAndRestoresToTheEdit) {
  auto first = newImage(images_ / "a.png", MakePNG());
  ASSERT_TRUE(first->Compress().Ok());
  const std::string edited = MakePNG({"tEXt", "tEXt"});
  WriteFile(images_ / "a.png", edited);

  auto image = TaskImage::NewTaskImage(images_ / "a.png", static_cast<std::int64_t>(edited.size()));
  ASSERT_TRUE(image->Compress().Ok());
  // The edited bytes have a new hash, so they are not recognised: the tools run again, and the
  // count covers both compressions.
  EXPECT_EQ(tools_.Calls().size(), 4u) << tools_.CallLog();
  EXPECT_EQ(image->OriginalSize.load(), static_cast<std::int64_t>(edited.size()));
  EXPECT_EQ(row(image->Path).OriginalHash, util::Sha256Bytes(edited));
  // The backup of the first original is kept aside, not overwritten.
  EXPECT_EQ(ReadFile(image->BackupPathForTest() + ".1"), MakePNG());
  ASSERT_TRUE(image->Restore().Ok());
  // Restore returns the edit, the newer original, not the first one.
  EXPECT_EQ(ReadFile(image->Path), edited);
}

TEST_F(WithRecord, WritesFollowTheOrderAndFailuresCloseTheRow) {
  const std::string original = MakePNG();
  auto image = newImage(images_ / "a.png", original);
  const std::string canonical = util::CanonicalPath(image->Path).Value();
  std::optional<record::Entry> atReplace;
  // The hook runs when a file is about to be replaced, and it records the row as it stands at that
  // moment.
  task::SetReplaceHookForTest([&](const std::string& path) {
    if (path == image->Path) atReplace = *store_->Find(canonical).Value();
    return 0;
  });
  ASSERT_TRUE(image->Compress().Ok());
  ASSERT_TRUE(atReplace.has_value());
  EXPECT_EQ(atReplace->State, record::EntryState::kCompressing);
  // At replace time the row is still kCompressing yet already holds the hash of the bytes about to
  // be written, so the record is written before the file.
  EXPECT_EQ(atReplace->ResultHash, util::Sha256Bytes(ReadFile(image->Path))) << "the result is noted before it is written";
  const record::Entry done = row(image->Path);
  EXPECT_EQ(done.State, record::EntryState::kCompressed);
  EXPECT_EQ(done.OriginalHash, util::Sha256Bytes(original));
  EXPECT_EQ(done.OriginalSize, static_cast<std::int64_t>(original.size()));
  // The row names the backup by the cache file name of the path.
  EXPECT_EQ(done.BackupName, util::CacheFileName(image->Path));
  // Restoring first means each failure case below starts again from the original bytes.
  ASSERT_TRUE(image->Restore().Ok());

  // A failure after the row was begun leaves the original and closes the row.
  using Modes = std::vector<std::pair<std::string, std::string>>;
  for (const Modes& modes : {Modes{{"advpng", "exit3"}}, Modes{{"pngquant-mod", "same"}, {"advpng", "grow"}},
                             Modes{{"pngquant-mod", "breakfile"}}}) {
    SCOPED_TRACE(modes.back().first + " " + modes.back().second);
    // Both tools are reset to shrink before each case applies its own modes, so only the tools
    // that case lists misbehave.
    tools_.Mode("pngquant-mod", "shrink");
    tools_.Mode("advpng", "shrink");
    for (const auto& [tool, mode] : modes) tools_.Mode(tool, mode);
    auto again = TaskImage::NewTaskImage(image->Path, static_cast<std::int64_t>(original.size()));
    EXPECT_FALSE(again->Compress().Ok());
    EXPECT_EQ(ReadFile(image->Path), original);
    // Each failure leaves the original file in place and the row closed as kRestored.
    EXPECT_EQ(row(image->Path).State, record::EntryState::kRestored);
  }
}

TEST_F(WithRecord, ACorruptBackupIsNeverCopiedBack) {
  const std::string original = MakePNG();
  auto image = newImage(images_ / "a.png", original);
  ASSERT_TRUE(image->Compress().Ok());
  const std::string compressed = ReadFile(image->Path);
  std::string corrupt = original;
  // Flipping one bit keeps the backup's size but changes its hash, so the backup no longer matches
  // the recorded original.
  corrupt[20] ^= 1;
  WriteFile(image->BackupPathForTest(), corrupt);

  // The image that compressed it, and one that recognises it later.
  auto later = TaskImage::NewTaskImage(images_.path() + "//a.png", static_cast<std::int64_t>(compressed.size()));
  ASSERT_TRUE(later->Compress().Ok());
  // Both the image that compressed the file and the one that recognised it refuse to restore; the
  // file stays compressed, the image still reports compressed, and the row stays kCompressed.
  for (const auto& which : {image, later}) {
    SCOPED_TRACE(which->Path);
    const util::Error err = which->Restore();
    EXPECT_TRUE(err.Contains("does not hold the original of")) << err.Message();
    EXPECT_EQ(ReadFile(image->Path), compressed);
    EXPECT_TRUE(which->IsCompressed());
  }
  EXPECT_EQ(row(image->Path).State, record::EntryState::kCompressed);
}

TEST_F(WithRecord, ARowLeftCompressingIsNeverOverwritten) {
  const std::string bytes = MakePNG();
  WriteFile(images_ / "a.png", bytes);
  // A row left in kCompressing, whose hash does not match the file and whose backup name is
  // "lost", as if a run stopped partway.
  record::Entry e;
  e.Path = util::CanonicalPath(images_ / "a.png").Value();
  e.OriginalHash = util::Sha256Bytes("something else");
  e.OriginalSize = 14;
  e.BackupName = "lost";
  ASSERT_TRUE(store_->BeginCompressing(e).Ok());

  auto image = TaskImage::NewTaskImage(images_ / "a.png", static_cast<std::int64_t>(bytes.size()));
  const util::Error err = image->Compress();
  // Compress refuses with "was cut short", runs no tool, and leaves both the file and the row as
  // they were.
  EXPECT_TRUE(err.Contains("was cut short")) << err.Message();
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_EQ(ReadFile(images_ / "a.png"), bytes);
  EXPECT_EQ(row(images_ / "a.png").BackupName, "lost");
}

TEST_F(WithRecord, ARecordThatCannotBeWrittenFailsBeforeTheFileIsTouched) {
  const std::string bytes = MakePNG();
  auto image = newImage(images_ / "a.png", bytes);
  // Another connection holds the write lock until the store gives up.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_->File().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the store's first write cannot go
  // through while this connection holds it.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const util::Error err = image->Compress();
  // The lock is released only after Compress has returned, so the whole attempt runs against a
  // locked database.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(err.Contains("locked")) << err.Message();
  EXPECT_TRUE(tools_.Calls().empty());
  // Because the record failed first, the file is untouched and the image is not marked compressed.
  EXPECT_EQ(ReadFile(image->Path), bytes);
  EXPECT_FALSE(image->IsCompressed());
}

}  // namespace
