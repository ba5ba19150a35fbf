#pragma once
// record::Recover: settles, at start-up and before anything is served, every
// compression that a stop cut short (rows still 'compressing'), from what is
// on disk. Independent of the image tasks: it needs only the record, the
// backup folder and a logger.

#include <string>
#include <vector>

#include "app/record/store.hpp"
#include "app/util/error.hpp"
#include "app/util/log.hpp"

namespace record {

// What recovery found and did for one file.
enum class Recovery {
  kOriginal,   // the file holds its original: closed as 'restored'
  kResult,     // the file holds the noted result: the compression had
               // finished, closed as 'compressed'
  kPutBack,    // the file was partly written: the verified backup was copied
               // back into it, closed as 'restored'
  kChanged,    // no result was noted, so imgpress never wrote the file: what
               // it holds is its owner's doing; left as it is, 'restored'
  kGone,       // the file is gone: left so (its owner deleted it), 'restored'
  kBadBackup,  // the backup does not match the recorded original: nothing
               // copied, the row stays 'compressing' (logged at ERROR)
  kFailed,     // the file or the record could not be read or written: the
               // row stays 'compressing' and the next start tries again
               // (logged at ERROR)
};

struct Outcome {
  std::string Path;
  Recovery What;
  util::Error Err;  // for kBadBackup and kFailed
};

// Recover settles every 'compressing' row of `store`, in path order, and
// logs one line per file through `log`. `backupDir` is the folder of the
// backup files (CacheDir/backup). A file is compared with the original and
// the result by SHA-256 alone. A backup is copied back only after its hash
// matched the recorded original, into the existing file (same inode, owner
// and permission bits; its modification time set back to the original's),
// and synced before the row is closed. A missing file is never re-created.
// Fails as a whole only when the rows cannot be read.
util::Result<std::vector<Outcome>> Recover(Store& store, const std::string& backupDir, const util::Logger& log);

}  // namespace record
