#pragma once
// record::Database and record::Statement: a thin owner of one SQLite
// connection and its prepared statements. Every failure becomes a
// util::Error carrying SQLite's own message ("record.db: database is locked").
//
// Thread safety: none of its own. The connection is opened without SQLite's
// internal mutex; its one user (record::Store) serialises every call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace record {

// Statement: one prepared statement, finalized when the object goes away.
// Parameters are bound by their 1-based index, never formatted into the SQL
// text. Bind, then Step (or Run) as often as needed, then Reset, which also
// clears the bindings; Store uses the Use guard below so a statement is
// reset on every way out.
class Statement {
 public:
  Statement() = default;

  util::Error Bind(int index, std::string_view text);
  util::Error Bind(int index, std::int64_t value);
  util::Error Bind(int index, const std::optional<std::string>& text);
  util::Error Bind(int index, const std::optional<std::int64_t>& value);

  // Step advances by one row: true when a row is there to read, false when
  // the statement has run to its end.
  util::Result<bool> Step();
  // Run steps until the end; for statements that return no rows.
  util::Error Run();

  // Column readers for the current row; columns count from 0. Text keeps
  // every byte, including those of paths that are not valid UTF-8.
  bool IsNull(int column) const;
  std::string Text(int column) const;
  std::int64_t Int(int column) const;
  std::optional<std::string> OptionalText(int column) const;
  std::optional<std::int64_t> OptionalInt(int column) const;

  // Reset makes the statement ready to run again and clears its bindings.
  void Reset();

 private:
  friend class Database;
  struct finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  util::Error fail(int rc, std::string_view what) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, finalizer> stmt_;
};

// Use resets a statement when it goes out of scope.
class Use {
 public:
  explicit Use(Statement& s) : s_(s) {}
  ~Use() { s_.Reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Statement& operator*() { return s_; }
  Statement* operator->() { return &s_; }

 private:
  Statement& s_;
};

// Database: one open connection, closed when the object goes away. Every
// Statement it prepared must be gone by then.
class Database {
 public:
  // Open opens (creating when missing) the database file at `file`. The file
  // is made 0600 and must be a regular file owned by this process's user
  // that is not reached through a symbolic link; SQLite gives its -wal and
  // -shm files the same permission bits. Sets a busy timeout, so a second
  // process on the same file waits instead of failing at once.
  static util::Result<std::unique_ptr<Database>> Open(const std::string& file);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Exec runs fixed SQL text (schema, pragmas, transactions) that takes no
  // parameters; rows it returns are dropped.
  util::Error Exec(const char* sql);
  // QueryText runs fixed SQL text and returns the first column of its first
  // row as text ("wal" for "PRAGMA journal_mode"); "" when there is no row.
  util::Result<std::string> QueryText(const char* sql);
  // Prepare compiles a statement that will be run many times
  // (SQLITE_PREPARE_PERSISTENT).
  util::Result<Statement> Prepare(const char* sql);
  // Changes is the number of rows the last finished statement changed.
  std::int64_t Changes() const;

  const std::string& File() const { return file_; }

 private:
  Database(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}
  util::Error fail(int rc, std::string_view what) const;

  sqlite3* db_;
  std::string file_;
};

}  // namespace record
