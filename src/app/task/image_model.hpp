#pragma once
// TaskImage: one image file under management — its identifier, path, sizes,
// whether it is compressed, where its original is kept while it is, and where
// its thumbnail is cached — with the compression pipeline that rewrites the
// file in place and the restoring of the original.
//
// Thread safety: the record carries its own lock (Lock/Unlock), held by
// Compress and Restore for their whole run and by the HTTP layer while it
// serves one of the image's files. ID, Path and OriginalSize never change;
// CompressedSize and IsCompressed() are atomic, so answers and events read
// them without waiting for a compression in progress.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/util/error.hpp"

namespace task {

class TaskImage {
 public:
  // NewTaskImage draws the next identifier ("1", "2", ...).
  static std::shared_ptr<TaskImage> NewTaskImage(const std::string& path, std::int64_t size);

  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const std::string ID;
  const std::string Path;
  const std::int64_t OriginalSize;
  // Size measured by the last compression that got as far as measuring; 0 at
  // first and after a restore.
  std::atomic<std::int64_t> CompressedSize{0};

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // For std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  bool IsCompressed() const { return isCompressed_.load(); }
  // OriginalImagePath: the backup while compressed, else Path.
  std::string OriginalImagePath() const;
  // CompressedImagePath: Path while compressed, else "".
  std::string CompressedImagePath() const;

  // Compress runs the pipeline of the file's format (detected by content)
  // under the image's lock: backup, tools, size check, and the undo from the
  // backup on any failure after the backup. Errors: "already compressed",
  // "not supported format: <fmt>", "COMPRESS_LARGER", or the failing step's.
  util::Error Compress();

  // Restore puts the original back from the backup under the image's lock.
  // Errors: "not compressed", "no backup", or the copy's.
  util::Error Restore();

  // ThumbnailImagePath returns the cached thumbnail's path, making it first
  // when needed; the caller holds the image's lock.
  util::Result<std::string> ThumbnailImagePath();

  // LastFailure is the code of the image's last failed compression
  // ("COMPRESS_LARGER", "COMPRESS_FAILED", "COMPRESS_FILE_FAILED"), or ""
  // when its last compression has not failed; the worker sets it (empty as a
  // compression starts). Thread-safe; takes no lock but a leaf one.
  std::string LastFailure() const;
  void SetLastFailure(std::string code);

  // BackupPathForTest exposes backupPath to tests.
  std::string BackupPathForTest() const { return backupPath(); }

 private:
  TaskImage(std::string id, std::string path, std::int64_t size)
      : ID(std::move(id)), Path(std::move(path)), OriginalSize(size) {}

  util::Error backup();
  util::Error unbackup();
  util::Error runPipeline(const std::string& format);
  // undo puts the original back after a failed compression and remembers
  // when that itself failed, so the original is never lost.
  void undo();
  void restoreMode();

  std::string backupPath() const;
  void setBackupPath(std::string path);

  std::mutex mu_;
  std::atomic<bool> isCompressed_{false};

  // Leaf lock for the one text field read without the image's lock.
  mutable std::mutex backupMu_;
  std::string backupPath_;

  mutable std::mutex failureMu_;  // leaf lock for lastFailure_
  std::string lastFailure_;

  // Guarded by mu_:
  std::string thumbnailPath_;
  // The copy back after a failed compression failed: the file at Path may
  // hold a tool's output and the original lives only in the backup.
  bool originalOnlyInBackup_ = false;
  // Permission bits of the file before its first compression (0: unknown).
  mode_t originalMode_ = 0;
};

using ImagePtr = std::shared_ptr<TaskImage>;

}  // namespace task
