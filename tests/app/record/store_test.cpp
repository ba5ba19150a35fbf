// record::Store: schema, durability across reopen and kill, the order of
// states, and serialised use from many threads.

#include "app/record/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "record_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using record::Entry;
using record::EntryState;
using record::Store;
using record_testing::Query;
using testing_support::TempDir;
using testing_support::WriteFile;

// Fixed size, mtime and backup name let the reopen test compare every field; the default hash is
// 64 characters, the length of a hex SHA-256.
Entry original(const std::string& path, const std::string& hash = std::string(64, 'a')) {
  Entry e;
  e.Path = path;
  e.OriginalHash = hash;
  e.OriginalSize = 1000;
  e.OriginalMtimeNs = 1'700'000'000'123'456'789;
  e.BackupName = "L2EucG5n";
  return e;
}

// A failed Open is recorded as a non-fatal failure and the caller is left to check the returned
// pointer with ASSERT_TRUE.
std::unique_ptr<Store> open(const std::string& dir) {
  auto s = Store::Open(dir);
  if (!s.Ok()) ADD_FAILURE() << s.Err().Message();
  return std::move(s).Value();
}

// Keeps only permission bits, so a directory and a file can be compared with plain octal modes;
// stat follows links.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Opening a missing nested cache folder creates it 0700 with record.db 0600, schema version 1, WAL
// journal mode and an empty images table.
TEST(Store, OpenMakesAPrivateVersionedWalFile) {
  TempDir tmp;
  const std::string cache = tmp / "deep/cache";  // missing: created 0700
  auto store = open(cache);
  ASSERT_TRUE(store);
  const std::string file = cache + "/record.db";
  EXPECT_EQ(store->File(), file);
  EXPECT_EQ(modeOf(cache), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(Query(file, "PRAGMA user_version"), "1");
  EXPECT_EQ(Query(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Query(file, "SELECT count(*) FROM images"), "0");
  // The -wal file is only checked after a write, since that is when the test expects it to exist.
  ASSERT_TRUE(store->BeginCompressing(original("/a.png")).Ok());
  EXPECT_EQ(modeOf(file + "-wal"), 0600u);
  store.reset();

  // An existing file open to others is made private.
  ::chmod(file.c_str(), 0644);
  store = open(cache);
  ASSERT_TRUE(store);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(Store, ACompressionAndARestoreSurviveReopening) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  const std::string path = "/photos/a.png";
  ASSERT_TRUE(store->BeginCompressing(original(path)).Ok());
  auto found = store->Find(path);
  ASSERT_TRUE(found.Ok() && found.Value());
  EXPECT_EQ(found.Value()->State, EntryState::kCompressing);
  EXPECT_FALSE(found.Value()->ResultHash);
  // StartedAtMs is set when compression begins; ResultHash stays empty until NoteResult.
  EXPECT_GT(found.Value()->StartedAtMs, 0);

  // NoteResult must come before MarkCompressed; the out-of-order test shows MarkCompressed is
  // refused without a noted result.
  ASSERT_TRUE(store->NoteResult(path, std::string(64, 'b'), 600).Ok());
  ASSERT_TRUE(store->MarkCompressed(path).Ok());
  // Resetting closes the store, so the reopen below reads every field back from disk.
  store.reset();

  store = open(tmp.path());
  ASSERT_TRUE(store);
  found = store->Find(path);
  ASSERT_TRUE(found.Ok() && found.Value());
  const Entry& e = *found.Value();
  EXPECT_EQ(e.Path, path);
  EXPECT_EQ(e.OriginalHash, std::string(64, 'a'));
  EXPECT_EQ(e.OriginalSize, 1000);
  EXPECT_EQ(e.OriginalMtimeNs, 1'700'000'000'123'456'789);
  EXPECT_EQ(e.BackupName, "L2EucG5n");
  EXPECT_EQ(e.ResultHash, std::string(64, 'b'));
  EXPECT_EQ(e.ResultSize, 600);
  EXPECT_EQ(e.State, EntryState::kCompressed);
  ASSERT_TRUE(e.CompressedAtMs);
  EXPECT_GE(*e.CompressedAtMs, e.StartedAtMs);
  EXPECT_FALSE(e.RestoredAtMs);
  // UpdatedAtMs tracks the last step, here the compression's time.
  EXPECT_EQ(e.UpdatedAtMs, *e.CompressedAtMs);

  ASSERT_TRUE(store->MarkRestored(path).Ok());
  // A second MarkRestored on a restored row succeeds and changes nothing.
  ASSERT_TRUE(store->MarkRestored(path).Ok()) << "restored already: nothing to do";
  found = store->Find(path);
  EXPECT_EQ(found.Value()->State, EntryState::kRestored);
  EXPECT_TRUE(found.Value()->RestoredAtMs);
  EXPECT_EQ(found.Value()->ResultHash, std::string(64, 'b')) << "the last result stays on record";

  // A new compression replaces the row whole.
  ASSERT_TRUE(store->BeginCompressing(original(path, std::string(64, 'c'))).Ok());
  found = store->Find(path);
  EXPECT_EQ(found.Value()->OriginalHash, std::string(64, 'c'));
  EXPECT_FALSE(found.Value()->ResultHash);
  EXPECT_FALSE(found.Value()->ResultSize);
  EXPECT_FALSE(found.Value()->CompressedAtMs);
  EXPECT_FALSE(found.Value()->RestoredAtMs);
  EXPECT_EQ(Query(store->File(), "SELECT count(*) FROM images"), "1");
}

// Only the order begin, then note, then mark compressed is accepted; MarkRestored needs a row of
// any state, and each refusal has a fixed message naming the path.
TEST(Store, StepsOutOfOrderAreRefused) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->NoteResult("/none.png", "h", 1).Message(), "record: /none.png is not being compressed");
  EXPECT_EQ(store->MarkRestored("/none.png").Message(), "record: /none.png has no record");
  ASSERT_TRUE(store->BeginCompressing(original("/a.png")).Ok());
  EXPECT_EQ(store->MarkCompressed("/a.png").Message(),
            "record: /a.png is not being compressed or has no result noted");
  ASSERT_TRUE(store->NoteResult("/a.png", "h", 1).Ok());
  ASSERT_TRUE(store->MarkCompressed("/a.png").Ok());
  // Once a row is compressed it takes no new result, and the first noted hash stays.
  EXPECT_FALSE(store->NoteResult("/a.png", "h2", 2).Ok()) << "a compressed row takes no new result";
  EXPECT_FALSE(store->MarkCompressed("/a.png").Ok());
  EXPECT_EQ(store->Find("/a.png").Value()->ResultHash, "h");
  // An unknown path is not an error: Find is Ok and holds no entry.
  auto none = store->Find("/none.png");
  ASSERT_TRUE(none.Ok());
  EXPECT_FALSE(none.Value());
}

// Quotes, SQL text and bytes that are not UTF-8 must each come back unchanged, so a path is never
// split or altered on its way into the database.
TEST(Store, PathsAreBoundNeverFormattedIntoSql) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  const std::string odd[] = {"/it's \"quoted\".png", "/x'); DROP TABLE images; --.png",
                             "/not-utf8-\xff\xfe\x80.png"};
  for (const auto& p : odd) ASSERT_TRUE(store->BeginCompressing(original(p)).Ok()) << p;
  for (const auto& p : odd) {
    auto found = store->Find(p);
    ASSERT_TRUE(found.Ok() && found.Value()) << p;
    EXPECT_EQ(found.Value()->Path, p);
  }
  // None of these rows went past BeginCompressing, so all three are listed.
  auto all = store->Compressing();
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(all.Value().size(), std::size(odd));
}

// /b.png is compressed and /d.png restored, so only /a.png and /c.png are listed, sorted by path
// even though /c.png was begun first.
TEST(Store, CompressingListsOnlyCutShortRowsInPathOrder) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  for (const char* p : {"/c.png", "/a.png", "/b.png", "/d.png"}) ASSERT_TRUE(store->BeginCompressing(original(p)).Ok());
  ASSERT_TRUE(store->NoteResult("/b.png", "h", 1).Ok());
  ASSERT_TRUE(store->MarkCompressed("/b.png").Ok());
  // MarkRestored is allowed straight from kCompressing, without a noted result.
  ASSERT_TRUE(store->MarkRestored("/d.png").Ok());
  auto rows = store->Compressing();
  ASSERT_TRUE(rows.Ok());
  ASSERT_EQ(rows.Value().size(), 2u);
  EXPECT_EQ(rows.Value()[0].Path, "/a.png");
  EXPECT_EQ(rows.Value()[1].Path, "/c.png");
}

TEST(Store, FilesItCannotUseAreRefusedUntouched) {
  TempDir tmp;
  // A newer schema than this build knows.
  {
    auto store = open(tmp / "newer");
    ASSERT_TRUE(store);
  }
  // Version 7 is above the 1 this build writes; Open must refuse with both numbers in the message
  // and leave the stored version as it was.
  Query(tmp / "newer/record.db", "PRAGMA user_version = 7");
  auto newer = Store::Open(tmp / "newer");
  EXPECT_EQ(newer.Err().Message(),
            (tmp / "newer/record.db") + ": schema version 7 is newer than this imgpress knows (1)");
  EXPECT_EQ(Query(tmp / "newer/record.db", "PRAGMA user_version"), "7");

  // Not a database.
  WriteFile(tmp / "junk/record.db", std::string(4096, 'j'));
  auto junk = Store::Open(tmp / "junk");
  EXPECT_FALSE(junk.Ok());
  EXPECT_TRUE(junk.Err().Contains("file is not a database")) << junk.Err().Message();
  EXPECT_EQ(testing_support::ReadFile(tmp / "junk/record.db"), std::string(4096, 'j'));

  // A symbolic link where the file goes, and a cache folder that is a file.
  WriteFile(tmp / "elsewhere", "");
  std::filesystem::create_directories(tmp / "linked");
  // A link in place of record.db is refused, and so is one in place of the -wal file, with a
  // message naming that file; the link target stays empty.
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "linked/record.db");
  EXPECT_FALSE(Store::Open(tmp / "linked").Ok());
  std::filesystem::create_directories(tmp / "sidelink");
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "sidelink/record.db-wal");
  EXPECT_EQ(Store::Open(tmp / "sidelink").Err().Message(),
            (tmp / "sidelink/record.db-wal") + ": not a regular file of this user");
  EXPECT_EQ(testing_support::ReadFile(tmp / "elsewhere"), "");
  // A cache path that is a regular file fails at mkdir with the system's "Not a directory" text.
  EXPECT_EQ(Store::Open(tmp / "elsewhere").Err().Message(), "mkdir " + (tmp / "elsewhere") + ": Not a directory");
}

// Five threads drive forty distinct paths through the full sequence on one Store; any step whose
// returned error tests true counts as a failure, and all forty rows must end compressed.
TEST(Store, ManyWorkersAtOnce) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  constexpr int kThreads = 5, kEach = 8;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string p = "/w" + std::to_string(t) + "/" + std::to_string(i) + ".png";
        if (store->BeginCompressing(original(p)) || store->NoteResult(p, "h", i) || store->MarkCompressed(p) ||
            !store->Find(p).Ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Query(store->File(), "SELECT count(*) FROM images WHERE state = 'compressed'"),
            std::to_string(kThreads * kEach));
}

// A process killed in the middle of its writes loses none that returned,
// and leaves a database that opens and checks clean.
TEST(Store, KilledWriterLosesNoCommittedStep) {
  // The first open creates the database before the fork, so the child only reopens it.
  TempDir tmp;
  { ASSERT_TRUE(open(tmp.path())); }
  // The child writes one byte down the pipe after each begin-and-note pair returns, so every byte
  // the parent reads stands for a committed step.
  int ack[2];
  ASSERT_EQ(::pipe(ack), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ack[0]);
    auto s = Store::Open(tmp.path());
    // Distinct _exit codes show which step failed, and _exit skips the exit handlers and test
    // teardown that the child inherited from the parent.
    if (!s.Ok()) ::_exit(1);
    for (int i = 0;; ++i) {
      const std::string p = "/k/" + std::to_string(i) + ".png";
      if (s.Value()->BeginCompressing(original(p))) ::_exit(2);
      if (s.Value()->NoteResult(p, "h", i)) ::_exit(3);
      const char one = 1;
      if (::write(ack[1], &one, 1) != 1) ::_exit(4);
    }
  }
  ::close(ack[1]);
  // The child's write end is closed in the parent, so if the child dies early read returns 0 and
  // the loop ends below 25.
  int acknowledged = 0;
  char c;
  while (acknowledged < 25 && ::read(ack[0], &c, 1) == 1) ++acknowledged;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ack[0]);
  ASSERT_EQ(acknowledged, 25) << "the writer stopped early, status " << status;
  // The child loops without end, so the only expected way out is the SIGKILL sent above.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = open(tmp.path());
  ASSERT_TRUE(store);
  // The database must pass its integrity check after the kill, and each acknowledged row i must
  // hold the result size i noted for it.
  EXPECT_EQ(Query(store->File(), "PRAGMA integrity_check"), "ok");
  for (int i = 0; i < acknowledged; ++i) {
    auto e = store->Find("/k/" + std::to_string(i) + ".png");
    ASSERT_TRUE(e.Ok() && e.Value()) << i;
    EXPECT_EQ(e.Value()->ResultSize, i);
  }
}

}  // namespace
