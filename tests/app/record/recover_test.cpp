// record::Recover: every compression cut short is settled from what is on
// disk, and a backup that does not match its hash is never copied.

#include "app/record/recover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "app/util/file_names.hpp"
#include "app/util/img/log_capture.hpp"
#include "app/util/sha256.hpp"
#include "support/temp_dir.hpp"

namespace {

using record::EntryState;
using record::Recovery;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The two contents differ in length and in their first bytes, so an original, a result or the
// "half" mix below are each told apart by hash and size.
const std::string kOriginal = "ORIGINAL-" + std::string(5000, 'o');
const std::string kResult = "RESULT-" + std::string(2000, 'r');
// Stored as the entry's original mtime; only the kPutBack row checks that the file gets exactly
// this value back, to the nanosecond.
constexpr std::int64_t kOriginalMtimeNs = 1'600'000'000'987'654'321;

// One row per way a compression can have been cut short; want, wantFile and wantState are what
// Recover must settle on for that row.
struct Case {
  const char* name;
  bool noteResult;           // did the compression get as far as noting its result?
  const char* fileHolds;     // "original", "result", "half", "edit", "gone", "dir"
  const char* backupHolds;   // "original", "corrupt", "missing"
  Recovery want;
  const char* wantFile;      // what the file holds afterwards ("" when it is gone or not a file)
  EntryState wantState;
};

// The two bad-backup rows and the "dir" row are the three that stay kCompressing, which is why the
// second Recover run below expects exactly three outcomes.
const Case kCases[] = {
    {"stopped_before_the_result", false, "original", "original", Recovery::kOriginal, "original", EntryState::kRestored},
    {"stopped_after_noting", true, "original", "original", Recovery::kOriginal, "original", EntryState::kRestored},
    {"result_in_place", true, "result", "original", Recovery::kResult, "result", EntryState::kCompressed},
    {"half_written", true, "half", "original", Recovery::kPutBack, "original", EntryState::kRestored},
    {"edited_by_its_owner", false, "edit", "original", Recovery::kChanged, "edit", EntryState::kRestored},
    {"deleted_by_its_owner", true, "gone", "original", Recovery::kGone, "", EntryState::kRestored},
    {"corrupt_backup", true, "half", "corrupt", Recovery::kBadBackup, "half", EntryState::kCompressing},
    {"missing_backup", true, "half", "missing", Recovery::kBadBackup, "half", EntryState::kCompressing},
    {"not_a_file_any_more", true, "dir", "original", Recovery::kFailed, "", EntryState::kCompressing},
};

std::string content(const std::string& what) {
  if (what == "original") return kOriginal;
  if (what == "result") return kResult;
  // Worked numbers: kResult is 7 + 2000 = 2007 bytes, so "half" is those 2007 bytes followed by
  // original bytes 2007 to 3006, 3007 bytes in all, matching neither hash.
  if (what == "half") return kResult + kOriginal.substr(kResult.size(), 1000);  // cut short mid-write
  if (what == "edit") return "EDITED-" + kOriginal;
  // Same length as kOriginal with only the first byte changed, so a size check alone would pass
  // it; only the hash shows the mismatch.
  if (what == "corrupt") return "X" + kOriginal.substr(1);
  return "";
}

// Builds one file, backup and kCompressing row per case, runs Recover once, then checks each
// outcome, the file's bytes, inode and mode, the row's state and its single log line. A second run
// then checks that only unsettled rows remain.
TEST(Recover, SettlesEachCutShortCompressionFromWhatIsOnDisk) {
  TempDir tmp;
  const std::string cache = tmp / "cache";
  const std::string backupDir = cache + "/backup";
  std::filesystem::create_directories(backupDir);
  // The store lives in the cache directory, while the backup folder is passed to Recover on its
  // own.
  auto opened = record::Store::Open(cache);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  auto& store = *opened.Value();

  // Inodes are taken after each file is put in its final state, so the later check proves that
  // Recover writes back into the same inode rather than replacing the file.
  std::map<std::string, ino_t> inodes;
  for (const Case& c : kCases) {
    const std::string path = tmp / (std::string(c.name) + ".png");
    WriteFile(path, kOriginal);
    ::chmod(path.c_str(), 0640);
    record::Entry e;
    e.Path = path;
    e.OriginalHash = util::Sha256Bytes(kOriginal);
    e.OriginalSize = static_cast<std::int64_t>(kOriginal.size());
    e.OriginalMtimeNs = kOriginalMtimeNs;
    // The backup file is named with the same CacheFileName the row records, so Recover can find it
    // in backupDir.
    e.BackupName = util::CacheFileName(path);
    if (std::string(c.backupHolds) != "missing") WriteFile(backupDir + "/" + e.BackupName, content(c.backupHolds));
    ASSERT_TRUE(store.BeginCompressing(e).Ok());
    // With noteResult false the row has no result hash, which is how "stopped_before_the_result"
    // and "edited_by_its_owner" differ from their noted counterparts.
    if (c.noteResult) {
      ASSERT_TRUE(store.NoteResult(path, util::Sha256Bytes(kResult), static_cast<std::int64_t>(kResult.size())).Ok());
    }
    const std::string holds = c.fileHolds;
    if (holds == "gone") {
      std::filesystem::remove(path);
    } else if (holds == "dir") {
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);
    } else {
      WriteFile(path, content(holds));  // into the same inode
    }
    struct stat st {};
    ::stat(path.c_str(), &st);
    inodes[path] = st.st_ino;
  }
  // A row that is settled already is not looked at.
  ASSERT_TRUE(store.BeginCompressing({tmp / "settled.png", "h", 1, 1, "n", {}, {}, {}, 0, {}, {}, 0}).Ok());
  ASSERT_TRUE(store.MarkRestored(tmp / "settled.png").Ok());

  // The capture is made before Recover runs so that every line Recover logs is recorded.
  testing_support::LogCapture logs;
  auto outcomes = record::Recover(store, backupDir, util::NewModuleLogger("record"));
  ASSERT_TRUE(outcomes.Ok()) << outcomes.Err().Message();
  ASSERT_EQ(outcomes.Value().size(), std::size(kCases));

  const auto records = logs.Records();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / (std::string(c.name) + ".png");
    // Outcomes are matched by path, so the test does not depend on the order Recover returns them
    // in.
    const auto it = std::find_if(outcomes.Value().begin(), outcomes.Value().end(),
                                 [&](const record::Outcome& o) { return o.Path == path; });
    ASSERT_NE(it, outcomes.Value().end());
    EXPECT_EQ(it->What, c.want) << it->Err.Message();

    struct stat st {};
    // A failed stat (file gone) and a directory both count as "not a file", which covers both rows
    // with an empty wantFile.
    const bool isFile = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (*c.wantFile == '\0') {
      EXPECT_FALSE(isFile);
    } else {
      ASSERT_TRUE(isFile);
      EXPECT_TRUE(ReadFile(path) == content(c.wantFile)) << "file holds the wrong bytes";
      EXPECT_EQ(st.st_ino, inodes[path]) << "the file keeps its inode";
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // Only the put-back row is checked for mtime, since that is the row where original bytes are
    // written back from the backup; st still holds the stat taken above.
    if (c.want == Recovery::kPutBack) {
      EXPECT_EQ(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, kOriginalMtimeNs);
    }

    auto row = store.Find(path);
    ASSERT_TRUE(row.Ok() && row.Value());
    EXPECT_EQ(row.Value()->State, c.wantState);

    // One line per file, at ERROR exactly when nothing could be made right.
    int lines = 0;
    for (const auto& r : records) {
      // find returning 0 keeps only lines that begin with "recover <path>:", so a path that is a
      // prefix of another is not counted twice.
      if (r.text.find("recover " + path + ":") != 0) continue;
      ++lines;
      const bool error = c.want == Recovery::kBadBackup || c.want == Recovery::kFailed;
      EXPECT_EQ(r.level == util::level::kError, error) << r.text;
      EXPECT_EQ(r.module, "record");
    }
    EXPECT_EQ(lines, 1);
  }

  // What could not be settled stays for the next start; the rest is done.
  auto again = record::Recover(store, backupDir, util::NewModuleLogger("record"));
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again.Value().size(), 3u);
  for (const auto& o : again.Value()) EXPECT_NE(o.What, Recovery::kPutBack);
}

}  // namespace
