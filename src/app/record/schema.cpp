#include "app/record/schema.hpp"

#include <charconv>
#include <string>

namespace record {
namespace {

// The record, version 1: one row per file that imgpress ever began to
// compress, keyed by its canonical path (util::CanonicalPath), so every
// spelling of a file finds the same row. A row describes the file's latest
// compression and what became of it.
//
//   path               canonical path of the file (the key)
//   original_hash      SHA-256, lower-case hex, of the original: the bytes
//                      held by the backup file
//   original_size      bytes of the original
//   original_mtime_ns  modification time of the original, ns since the epoch
//   backup_name        file name of the backup in CacheDir/backup
//                      (util::CacheFileName of the path as registered)
//   result_hash        SHA-256 of the compressed result, and
//   result_size        its bytes; both NULL until the result is noted, just
//                      before it is put in place
//   state              'compressing': from the synced backup until the end
//                                     of the compression; a row found in this
//                                     state at start-up was cut short
//                      'compressed':  the file holds the result, the backup
//                                     the original
//                      'restored':    the file holds the original again (a
//                                     restore, a failed or abandoned
//                                     compression), or was left to what its
//                                     owner made of it
//   started_at         when the compression began      (Unix time, ms)
//   compressed_at      when the result was in place    (NULL until then)
//   restored_at        when the row became 'restored'  (NULL until then)
//   updated_at         the row's last change
//
// A new compression of a path replaces its row whole. Rows are never
// deleted: the backup they name is never deleted either.
constexpr const char* kSchemaV1 = R"SQL(
CREATE TABLE images (
  path              TEXT    NOT NULL PRIMARY KEY,
  original_hash     TEXT    NOT NULL,
  original_size     INTEGER NOT NULL,
  original_mtime_ns INTEGER NOT NULL,
  backup_name       TEXT    NOT NULL,
  result_hash       TEXT,
  result_size       INTEGER,
  state             TEXT    NOT NULL CHECK (state IN ('compressing', 'compressed', 'restored')),
  started_at        INTEGER NOT NULL,
  compressed_at     INTEGER,
  restored_at       INTEGER,
  updated_at        INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX images_compressing ON images (state) WHERE state = 'compressing';
PRAGMA user_version = 1;
)SQL";

}  // namespace

util::Error Migrate(Database& db) {
  // IMMEDIATE takes the write lock before the version is read, so two
  // processes opening a new file at once cannot both create the schema.
  if (util::Error err = db.Exec("BEGIN IMMEDIATE")) return err;
  auto rollback = [&db](util::Error err) {
    (void)db.Exec("ROLLBACK");
    return err;
  };
  auto version = db.QueryText("PRAGMA user_version");
  if (!version.Ok()) return rollback(version.Err());
  std::int64_t v = 0;
  const std::string& text = version.Value();
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > kSchemaVersion) {
    return rollback(util::Error::New(fmt::format("{}: schema version {} is newer than this imgpress knows ({})",
                                                 db.File(), v, kSchemaVersion)));
  }
  if (v < 1) {
    if (util::Error err = db.Exec(kSchemaV1)) return rollback(err);
  }
  // Later versions add their steps here: if (v < 2) { ... }.
  return db.Exec("COMMIT");
}

}  // namespace record
