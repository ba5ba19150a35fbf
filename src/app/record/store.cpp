/*
 * Implements record::Store on one SQLite connection. Open makes the cache folder and opens the
 * file, then prepare switches to WAL, runs Migrate and prepares the six statements once. Each
 * public call then takes mu_, borrows one statement through Use, binds its parameters and runs or
 * steps it. The state rules live in the WHERE clauses: an update that matches no row is not an SQL
 * error, so NoteResult, MarkCompressed and MarkRestored read Changes() to turn zero changed rows
 * into an error or a success. Rows are decoded by readRows and readRow in the column order of
 * IMGP_ROW_COLUMNS.
 */
#include "app/record/store.hpp"

#include <chrono>

#include "app/record/schema.hpp"
#include "app/util/files.hpp"
#include "app/util/path.hpp"

namespace record {
namespace {

std::int64_t nowMs() {
  using namespace std::chrono;
  // Wall-clock milliseconds since the epoch, so the stored times follow any change to the system
  // clock.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The order here fixes the VALUES positions in kBegin and the column indexes 0 to 11 in readRow;
// all three must change together.
#define IMGP_ROW_COLUMNS                                                                                  \
  "path, original_hash, original_size, original_mtime_ns, backup_name, result_hash, result_size, state, " \
  "started_at, compressed_at, restored_at, updated_at"

// ?6 is bound once and fills both started_at and updated_at. The result, compressed_at and
// restored_at columns start NULL, so any earlier result of the path is dropped.
constexpr const char* kBegin = "INSERT OR REPLACE INTO images (" IMGP_ROW_COLUMNS
                               ") VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, 'compressing', ?6, NULL, NULL, ?6)";
// Zero changed rows means the path has no row or is not 'compressing'; NoteResult reports both the
// same way.
constexpr const char* kNoteResult =
    "UPDATE images SET result_hash = ?2, result_size = ?3, updated_at = ?4 "
    "WHERE path = ?1 AND state = 'compressing'";
// result_hash IS NOT NULL refuses a row whose result was never noted, so step 6 cannot run before
// step 4.
constexpr const char* kMarkCompressed =
    "UPDATE images SET state = 'compressed', compressed_at = ?2, updated_at = ?2 "
    "WHERE path = ?1 AND state = 'compressing' AND result_hash IS NOT NULL";
// Excluding 'restored' makes a repeated call change nothing; MarkRestored then uses kFind to tell
// that case from a missing row.
constexpr const char* kMarkRestored =
    "UPDATE images SET state = 'restored', restored_at = ?2, updated_at = ?2 "
    "WHERE path = ?1 AND state != 'restored'";
constexpr const char* kFind = "SELECT " IMGP_ROW_COLUMNS " FROM images WHERE path = ?1";
constexpr const char* kCompressing =
    "SELECT " IMGP_ROW_COLUMNS " FROM images WHERE state = 'compressing' ORDER BY path";

#undef IMGP_ROW_COLUMNS

// Any text other than the two named states maps to kCompressing.
EntryState stateFromText(const std::string& s) {
  if (s == "compressed") return EntryState::kCompressed;
  if (s == "restored") return EntryState::kRestored;
  return EntryState::kCompressing;  // the CHECK constraint allows nothing else
}

// Nullable columns (result hash and size, compressed and restored times) are read as optionals, so
// NULL stays distinct from 0 or "".
Entry readRow(const Statement& s) {
  Entry e;
  e.Path = s.Text(0);
  e.OriginalHash = s.Text(1);
  e.OriginalSize = s.Int(2);
  e.OriginalMtimeNs = s.Int(3);
  e.BackupName = s.Text(4);
  e.ResultHash = s.OptionalText(5);
  e.ResultSize = s.OptionalInt(6);
  e.State = stateFromText(s.Text(7));
  e.StartedAtMs = s.Int(8);
  e.CompressedAtMs = s.OptionalInt(9);
  e.RestoredAtMs = s.OptionalInt(10);
  e.UpdatedAtMs = s.Int(11);
  return e;
}

// firstError is the first failure among the binds of one statement.
util::Error firstError(std::initializer_list<util::Error> errs) {
  for (const auto& e : errs) {
    if (e) return e;
  }
  return {};
}

}  // namespace

std::string_view StateText(EntryState s) {
  switch (s) {
    case EntryState::kCompressing:
      return "compressing";
    case EntryState::kCompressed:
      return "compressed";
    case EntryState::kRestored:
      return "restored";
  }
  // Reached only for a value outside the three enumerators.
  return "compressing";
}

// The constructor is private, so the Store is built with new here. db_ must be set before prepare,
// which prepares the statements on it.
util::Result<std::unique_ptr<Store>> Store::Open(const std::string& cacheDir) {
  if (util::Error err = util::MkdirAll(cacheDir, 0700)) return err;
  auto db = Database::Open(util::JoinPath(cacheDir, kFileName));
  if (!db.Ok()) return db.Err();
  std::unique_ptr<Store> store(new Store());
  store->db_ = std::move(db).Value();
  if (util::Error err = store->prepare()) return err;
  return store;
}

Store::~Store() = default;

const std::string& Store::File() const { return db_->File(); }

util::Error Store::prepare() {
  Database& db = *db_;
  auto mode = db.QueryText("PRAGMA journal_mode = WAL");
  if (!mode.Ok()) return mode.Err();
  if (mode.Value() != "wal") {
    return util::Error::New(db.File() + ": the write-ahead log cannot be used here (journal mode " + mode.Value() +
                            ")");
  }
  // FULL: in WAL mode every commit is fsynced before it returns, which each
  // step of a compression relies on.
  if (util::Error err = db.Exec("PRAGMA synchronous = FULL")) return err;
  // Migrate runs before any statement is prepared, because the statements name the images table
  // and its columns.
  if (util::Error err = Migrate(db)) return err;

  const struct {
    Statement* stmt;
    const char* sql;
  } all[] = {{&begin_, kBegin},   {&noteResult_, kNoteResult}, {&markCompressed_, kMarkCompressed},
             {&markRestored_, kMarkRestored}, {&find_, kFind}, {&compressing_, kCompressing}};
  for (const auto& s : all) {
    // The first statement that fails to prepare ends Open with that error.
    auto prepared = db.Prepare(s.sql);
    if (!prepared.Ok()) return prepared.Err();
    *s.stmt = std::move(prepared).Value();
  }
  return {};
}

util::Error Store::BeginCompressing(const Entry& e) {
  std::lock_guard lock(mu_);
  Use s(begin_);
  // Parameter numbers match ?1 to ?6 in kBegin; nowMs() is read once for both timestamps.
  if (util::Error err = firstError({s->Bind(1, std::string_view(e.Path)), s->Bind(2, std::string_view(e.OriginalHash)),
                                    s->Bind(3, e.OriginalSize), s->Bind(4, e.OriginalMtimeNs),
                                    s->Bind(5, std::string_view(e.BackupName)), s->Bind(6, nowMs())})) {
    return err;
  }
  return s->Run();
}

util::Error Store::NoteResult(const std::string& path, const std::string& resultHash, std::int64_t resultSize) {
  std::lock_guard lock(mu_);
  Use s(noteResult_);
  if (util::Error err = firstError({s->Bind(1, std::string_view(path)), s->Bind(2, std::string_view(resultHash)),
                                    s->Bind(3, resultSize), s->Bind(4, nowMs())})) {
    return err;
  }
  if (util::Error err = s->Run()) return err;
  if (db_->Changes() == 0) return util::Error::New("record: " + path + " is not being compressed");
  return {};
}

util::Error Store::MarkCompressed(const std::string& path) {
  std::lock_guard lock(mu_);
  Use s(markCompressed_);
  if (util::Error err = firstError({s->Bind(1, std::string_view(path)), s->Bind(2, nowMs())})) return err;
  if (util::Error err = s->Run()) return err;
  if (db_->Changes() == 0) {
    return util::Error::New("record: " + path + " is not being compressed or has no result noted");
  }
  return {};
}

util::Error Store::MarkRestored(const std::string& path) {
  std::lock_guard lock(mu_);
  {
    // The inner scope ends the use of markRestored_ before find_ is taken for the fallback lookup.
    Use s(markRestored_);
    if (util::Error err = firstError({s->Bind(1, std::string_view(path)), s->Bind(2, nowMs())})) return err;
    if (util::Error err = s->Run()) return err;
    if (db_->Changes() > 0) return {};
  }
  // Nothing changed: either the row is 'restored' already, or there is none.
  Use f(find_);
  if (util::Error err = f->Bind(1, std::string_view(path))) return err;
  auto row = f->Step();
  if (!row.Ok()) return row.Err();
  // A row that is found can only be 'restored' already, because any other state would have been
  // changed above; that counts as success.
  if (!row.Value()) return util::Error::New("record: " + path + " has no record");
  return {};
}

// Steps until the statement reports no more rows. An error partway discards the rows collected so
// far.
util::Result<std::vector<Entry>> Store::readRows(Statement& s) {
  std::vector<Entry> rows;
  for (;;) {
    auto row = s.Step();
    if (!row.Ok()) return row.Err();
    if (!row.Value()) return rows;
    rows.push_back(readRow(s));
  }
}

util::Result<std::optional<Entry>> Store::Find(const std::string& path) {
  std::lock_guard lock(mu_);
  Use s(find_);
  if (util::Error err = s->Bind(1, std::string_view(path))) return err;
  auto rows = readRows(*s);
  if (!rows.Ok()) return rows.Err();
  // Only the first row returned is kept.
  if (rows.Value().empty()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(rows.Value().front()));
}

util::Result<std::vector<Entry>> Store::Compressing() {
  std::lock_guard lock(mu_);
  Use s(compressing_);
  return readRows(*s);
}

}  // namespace record
