/*
 * Wraps the SQLite C API for the record. Open checks the file's type, owner and permissions before
 * connecting, then enables extended result codes and a busy timeout. Prepare and QueryText compile
 * statements on that connection. Statement owns each compiled handle through a unique_ptr whose
 * deleter finalizes it, and keeps the raw connection only to word its errors. Every failure passes
 * through sqliteError, which prefixes SQLite's own message with the file and the operation.
 */
#include "app/record/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace record {
namespace {

// How long a statement waits for another connection's lock (another
// imgpress on the same cache directory, or a sqlite3 shell) before failing.
constexpr int kBusyTimeoutMs = 5000;

// db is null when opening never produced a handle; then only the result code can be described.
util::Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return util::Error::New(fmt::format("{}: {}", what, msg));
}

// prepareFile creates the database file 0600 when it is missing, and
// otherwise makes sure it is a plain file of ours and takes group and other
// permissions away. SQLite would create it 0644 less the umask.
util::Error prepareFile(const std::string& file) {
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps a FIFO at the path
  // from blocking the open before S_ISREG rejects it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return util::Error::Errno("open", file, errno);
  struct stat st {};
  util::Error err;
  if (::fstat(fd, &st) != 0) {
    err = util::Error::Errno("fstat", file, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = util::Error::New(file + ": not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    err = util::Error::New(file + ": belongs to another user");
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    err = util::Error::Errno("chmod", file, errno);
  }
  ::close(fd);
  if (err) return err;
  // SQLite opens these beside the file by name; in a shared CacheDir such as
  // /tmp they must not be someone else's files or links.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = file + suffix;
    // A missing side file is fine. lstat does not follow links, so a link fails the regular-file
    // test.
    if (::lstat(side.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return util::Error::New(side + ": not a regular file of this user");
    }
  }
  return {};
}

}  // namespace

void Statement::finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

util::Error Statement::fail(int rc, std::string_view what) const {
  const char* file = sqlite3_db_filename(db_, "main");
  return sqliteError(db_, rc, fmt::format("{} {}", file != nullptr ? file : "", what));
}

util::Error Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive the
  // binding.
  const int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? util::Error() : fail(rc, "bind");
}

util::Error Statement::Bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  return rc == SQLITE_OK ? util::Error() : fail(rc, "bind");
}

util::Error Statement::Bind(int index, const std::optional<std::string>& text) {
  // An engaged empty string binds '' rather than NULL.
  if (text) return Bind(index, std::string_view(*text));
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  return rc == SQLITE_OK ? util::Error() : fail(rc, "bind");
}

util::Error Statement::Bind(int index, const std::optional<std::int64_t>& value) {
  if (value) return Bind(index, *value);
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  return rc == SQLITE_OK ? util::Error() : fail(rc, "bind");
}

util::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(rc, "step");
}

util::Error Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row.Ok()) return row.Err();
    if (!row.Value()) return {};
  }
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

std::string Statement::Text(int column) const {
  // The text pointer is fetched before the byte count, the order SQLite asks for. The explicit
  // length keeps embedded zero bytes. A NULL column reads as "", so only OptionalText tells NULL
  // from empty.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  return p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::optional<std::string> Statement::OptionalText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::optional<std::int64_t> Statement::OptionalInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

void Statement::Reset() {
  // The result of sqlite3_reset, which repeats the last step's error, is ignored.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

util::Result<std::unique_ptr<Database>> Database::Open(const std::string& file) {
  if (util::Error err = prepareFile(file)) return err;
  sqlite3* db = nullptr;
  // prepareFile has already created the file, so no CREATE flag is passed. NOMUTEX leaves locking
  // to the caller.
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even on failure. The message is read from it first, then
    // the handle is closed.
    util::Error err = sqliteError(db, rc, file);
    sqlite3_close_v2(db);
    return err;
  }
  // Ownership is taken before the remaining setup, so a busy-timeout failure closes the connection
  // when out is destroyed.
  std::unique_ptr<Database> out(new Database(db, file));
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return out->fail(SQLITE_ERROR, "busy_timeout");
  return out;
}

Database::~Database() { sqlite3_close_v2(db_); }

util::Error Database::fail(int rc, std::string_view what) const {
  return sqliteError(db_, rc, fmt::format("{} {}", file_, what));
}

util::Error Database::Exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? util::Error() : fail(rc, "exec");
}

util::Result<std::string> Database::QueryText(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // No PERSISTENT hint, since this statement runs once. Only the first row is read, and s
  // finalizes the statement on return.
  const int rc = sqlite3_prepare_v3(db_, sql, -1, 0, &raw, nullptr);
  if (rc != SQLITE_OK) return fail(rc, "prepare");
  Statement s(db_, raw);
  auto row = s.Step();
  if (!row.Ok()) return row.Err();
  return row.Value() ? s.Text(0) : std::string();
}

util::Result<Statement> Database::Prepare(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first SQL statement in sql is compiled; any text after it is ignored.
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return fail(rc, "prepare");
  return Statement(db_, raw);
}

// Counts rows changed by the most recent INSERT, UPDATE or DELETE completed on this connection.
std::int64_t Database::Changes() const { return sqlite3_changes64(db_); }

}  // namespace record
