#pragma once
// Safe handling of backup files, which hold the only copy of an original
// while its image is compressed.

#include <sys/stat.h>

#include <functional>
#include <string>

#include "app/util/error.hpp"

namespace task {

// WriteBackup copies the open original `srcFd` (from offset 0) over `dst`,
// private to the server's user (0600), gives it the original's access and
// modification times from `original`, and flushes it to disk, and its
// directory too when `dst` is new, so that a power cut after it returns
// cannot lose the copy.
util::Error WriteBackup(int srcFd, const std::string& dst, const struct stat& original);

// KeepEarlierBackup is called before an image's first backup is written to
// `backupFile`. A file already there was left by an earlier run or an earlier
// image of the same path and may hold the true original: when its content
// differs from the open original `sourceFd`, it is moved aside to `backupFile`.N
// (the first free N from 1) instead of being overwritten.
util::Error KeepEarlierBackup(const std::string& backupFile, int sourceFd);

// SetSyncObserverForTest lets a test see every path flushed to disk, in
// order; nullptr removes the observer.
void SetSyncObserverForTest(std::function<void(const std::string&)> observer);

}  // namespace task
