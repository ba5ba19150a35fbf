#pragma once
// The schema of the record and its one migration function; the layout of
// the table is documented beside its SQL in schema.cpp.

#include <cstdint>

#include "app/record/database.hpp"
#include "app/util/error.hpp"

namespace record {

// kSchemaVersion is the PRAGMA user_version of a record this build writes.
inline constexpr std::int64_t kSchemaVersion = 1;

// Migrate brings the database to kSchemaVersion in one transaction: creates
// the schema in a new (version 0) file, upgrades an older one, and refuses a
// newer one ("record.db: schema version N is newer than this imgpress
// knows (1)") without touching it.
util::Error Migrate(Database& db);

}  // namespace record
