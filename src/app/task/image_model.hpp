#pragma once
// TaskImage: one image file under management — its identifier, path, sizes,
// whether it is compressed, where its original is kept while it is, and where
// its thumbnail is cached — with the compression pipeline and the restoring of
// the original.
//
// The tools never work on the user's file: the pipeline backs the file up,
// runs the tools on a private working copy (WorkingCopy), and writes a
// smaller result into the user's file once, at the end, and only when that
// file is still the one that was backed up (InPlaceFile). The file keeps its
// inode, owner, group, permission bits, hard links and access and
// modification times; a restore puts the original's bytes and times back the
// same way.
//
// Thread safety: the record carries its own lock (Lock/Unlock), held by
// Compress and Restore for their whole run and by the HTTP layer while it
// serves one of the image's files. ID and Path never change; OriginalSize,
// CompressedSize and IsCompressed() are atomic, so answers and events read
// them without waiting for a compression in progress.
//
// With a record (SetRecord), every compression and restore is written to it,
// and a file that the record knows as compressed by this system is recognised
// instead of being compressed a second time: see Compress.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "app/util/error.hpp"
#include "app/util/files.hpp"

namespace record {
class Store;
}

namespace task {

// SetRecord hands the durable record to every image; set once at start-up,
// after recovery and before any image exists, and read without a lock.
// Without one (nullptr, the default) nothing is recorded or recognised.
void SetRecord(record::Store* store);
record::Store* Record();

class TaskImage {
 public:
  // NewTaskImage draws the next identifier ("1", "2", ...).
  static std::shared_ptr<TaskImage> NewTaskImage(const std::string& path, std::int64_t size);

  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const std::string ID;
  const std::string Path;
  // Size that discovery reported, or the recorded original's once the file
  // is recognised as compressed by an earlier run.
  std::atomic<std::int64_t> OriginalSize;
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
  // under the image's lock: backup, tools on the working copy, size check,
  // and the result put in place. With a record, a file whose row says
  // compressed and whose content hash is the recorded result is recognised:
  // no tool runs, the image becomes compressed with the recorded original
  // size and backup. Errors: "already compressed",
  // "not supported format: <fmt>", "open <path>: not a regular file",
  // "file is read-only" (no owner write bit: nothing is done),
  // "COMPRESS_LARGER", "file changed during compression" (the file at Path
  // is not the one backed up any more: it is left as it is, the backup keeps
  // what was compressed), or the failing step's. Only a failure while the
  // result is written in place touches the file, and then the original is
  // written back from the backup.
  util::Error Compress();

  // Restore writes the original from the backup into the file at Path, in
  // place (same inode, owner, group and mode), with the original's access and
  // modification times. A file that is gone is made again with the owner,
  // group, mode and times the original had. Errors: "not compressed",
  // "no backup", "file is read-only", "open <path>: not a regular file", or
  // the copy's; the image then stays compressed. A backup whose hash is not
  // the one recorded for the original is never copied back: "backup B does
  // not hold the original of P (sha256 X, recorded Y)", logged at ERROR.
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

  // backup copies the open original `fd` (examined as `st`) to the backup.
  util::Error backup(int fd, const struct stat& st);
  // unbackup writes the backup into the file at Path (see Restore).
  util::Error unbackup();
  util::Error runPipeline(const std::string& format, const std::string& path);
  // putInPlace writes the result into the file at Path if it is still the
  // file that was backed up; on a failed write it writes the original back,
  // and remembers when that failed too, so the original is never lost.
  util::Error putInPlace(std::span<const std::uint8_t> result);
  // recognise tells whether the open file `fd` (examined as `st`) is the
  // result of a compression the record knows; if so the image becomes
  // compressed. Sets canonical_.
  util::Result<bool> recognise(int fd, const struct stat& st);
  // compressRecorded is the part of Compress from the backup on.
  util::Error compressRecorded(util::UniqueFd& file, const struct stat& st, const std::string& format);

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
  // The original as it was backed up last (fstat of the descriptor that was
  // copied): its identity for the check before the result goes in place, and
  // the owner, group, mode and times a restore puts back.
  struct stat original_ {};
  bool haveOriginal_ = false;
  // With a record: the canonical path of the file as last compressed or
  // recognised (the row's key), and the SHA-256 of the original its backup
  // must hold; empty when unknown.
  std::string canonical_;
  std::string originalHash_;
};

using ImagePtr = std::shared_ptr<TaskImage>;

// ListGeneration changes whenever an image is registered or forgotten, or an
// image's list entry (compressed or not, its sizes) changes; a listing built
// after reading it is at least as new as that value. Thread-safe.
std::uint64_t ListGeneration();
// bumpListGeneration is called by those changes, after they are made.
void bumpListGeneration();

}  // namespace task
