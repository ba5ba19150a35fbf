#pragma once
// record::Store: the durable record of every compression, one SQLite file
// (CacheDir/record.db) that outlives the process. For each file it keeps the
// original's hash, size and time, the backup's name, the result's hash and
// size, and the state, so that an original stays restorable across restarts
// and crashes and a compressed file is never compressed twice.
//
// The order of writes that makes this safe, for one compression:
//   1. backup synced       the original is copied to the backup and fsynced
//   2. BeginCompressing    state 'compressing', the original's hash
//   3. tools run on a private copy; the user's file is not touched
//   4. NoteResult          the result's hash, before its first byte is written
//                          over the user's file
//   5. result in place     the user's file now holds the result, synced
//   6. MarkCompressed      state 'compressed'
// and for a restore:
//   1. copy back synced    the user's file holds the original again
//   2. MarkRestored        state 'restored'
// Every call below is one transaction whose commit is on disk when the call
// returns (WAL, synchronous=FULL), so a crash between any two steps leaves a
// row that Recover (recover.hpp) can settle from what is on disk.
//
// Thread safety: every operation may be called from any thread; they are
// serialised on one connection by the store's own mutex, a leaf lock (no
// other lock is taken while it is held).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/record/database.hpp"
#include "app/util/error.hpp"

namespace record {

// kFileName is the record's file name in the cache directory.
inline constexpr const char* kFileName = "record.db";

enum class EntryState { kCompressing, kCompressed, kRestored };

// StateText is the state as stored: "compressing", "compressed", "restored".
std::string_view StateText(EntryState s);

// Entry is one row of the record. Times are Unix time in milliseconds.
struct Entry {
  std::string Path;                       // canonical path (util::CanonicalPath)
  std::string OriginalHash;               // SHA-256 hex of the original (the backup's bytes)
  std::int64_t OriginalSize = 0;          // bytes
  std::int64_t OriginalMtimeNs = 0;       // ns since the epoch
  std::string BackupName;                 // file name in CacheDir/backup
  std::optional<std::string> ResultHash;  // set by NoteResult
  std::optional<std::int64_t> ResultSize;
  EntryState State = EntryState::kCompressing;
  std::int64_t StartedAtMs = 0;
  std::optional<std::int64_t> CompressedAtMs;
  std::optional<std::int64_t> RestoredAtMs;
  std::int64_t UpdatedAtMs = 0;
};

class Store {
 public:
  // Open opens the record in `cacheDir`, creating the folder (0700) and the
  // file (0600) when missing and bringing the schema up to date. Fails with
  // SQLite's or the system's message when the file cannot be opened, is
  // not a database, is newer than this build, or cannot use WAL.
  static util::Result<std::unique_ptr<Store>> Open(const std::string& cacheDir);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // BeginCompressing writes step 2 above: the row of `e.Path` becomes
  // 'compressing' with e's original hash, size, time and backup name (the
  // other fields of `e` are not read). Any earlier row of the path is
  // replaced whole. Call it only once the backup holding those bytes is
  // synced.
  util::Error BeginCompressing(const Entry& e);

  // NoteResult writes step 4: the result's hash and size, the row staying
  // 'compressing'. Must be on disk before the user's file is written, so
  // that recovery can tell a file that holds the result from one that was
  // partly written. Fails when the path is not 'compressing'.
  util::Error NoteResult(const std::string& path, const std::string& resultHash, std::int64_t resultSize);

  // MarkCompressed writes step 6. Fails when the path is not 'compressing'
  // or its result was not noted.
  util::Error MarkCompressed(const std::string& path);

  // MarkRestored closes a row as 'restored': after a restore (from
  // 'compressed'), after a failed compression (from 'compressing', once the
  // user's file holds the original again or was never touched), and by
  // recovery. A row that is 'restored' already is left as it is. Fails when
  // the path has no row.
  util::Error MarkRestored(const std::string& path);

  // Find returns the row of a canonical path, or nothing.
  util::Result<std::optional<Entry>> Find(const std::string& path);

  // Compressing returns every row still 'compressing', by path: at start-up,
  // the compressions that a stop cut short.
  util::Result<std::vector<Entry>> Compressing();

  // File is the path of the database file.
  const std::string& File() const;

 private:
  Store() = default;
  util::Error prepare();
  util::Result<std::vector<Entry>> readRows(Statement& s);

  std::mutex mu_;
  // Declared first so that it is closed after every statement is finalized.
  std::unique_ptr<Database> db_;
  Statement begin_, noteResult_, markCompressed_, markRestored_, find_, compressing_;
};

}  // namespace record
