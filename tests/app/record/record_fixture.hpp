#pragma once
// Helpers for the record's tests: a second, plain SQLite connection to look
// at the file as the sqlite3 shell would.

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace record_testing {

// Query returns the first column of the first row of `sql` run on `file`
// through a connection of its own ("" when there is no row).
inline std::string Query(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("cannot open " + file);
  }
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    const std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    throw std::runtime_error(msg);
  }
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close_v2(db);
  return out;
}

}  // namespace record_testing
