#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/record/store.hpp"
#include "app/task/backup_store.hpp"
#include "app/task/file_identity_lock.hpp"
#include "app/task/in_place_file.hpp"
#include "app/task/log.hpp"
#include "app/task/working_copy.hpp"
#include "app/util/file_names.hpp"
#include "app/util/files.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/detect.hpp"
#include "app/util/img/log.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/path.hpp"
#include "app/util/sha256.hpp"
#include "app/util/strings.hpp"

namespace task {
namespace {

// _uuid: the process-wide identifier counter; the first image is "1".
std::atomic<std::int64_t> _uuid{0};

record::Store* theRecord = nullptr;

// Bumped after every change to what an image's list entry shows.
std::atomic<std::uint64_t> listGeneration{0};

}  // namespace

std::uint64_t ListGeneration() { return listGeneration.load(std::memory_order_acquire); }

void bumpListGeneration() { listGeneration.fetch_add(1, std::memory_order_acq_rel); }

void SetRecord(record::Store* store) { theRecord = store; }
record::Store* Record() { return theRecord; }

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(const std::string& path, std::int64_t size) {
  const std::int64_t id = _uuid.fetch_add(1) + 1;
  return std::shared_ptr<TaskImage>(new TaskImage(std::to_string(id), path, size));
}

std::string TaskImage::backupPath() const {
  std::lock_guard lock(backupMu_);
  return backupPath_;
}

void TaskImage::setBackupPath(std::string path) {
  std::lock_guard lock(backupMu_);
  backupPath_ = std::move(path);
}

std::string TaskImage::LastFailure() const {
  std::lock_guard lock(failureMu_);
  return lastFailure_;
}

void TaskImage::SetLastFailure(std::string code) {
  std::lock_guard lock(failureMu_);
  lastFailure_ = std::move(code);
}

std::string TaskImage::OriginalImagePath() const { return IsCompressed() ? backupPath() : Path; }

std::string TaskImage::CompressedImagePath() const { return IsCompressed() ? Path : std::string(); }

namespace {

util::Error changedError() { return util::Error::New("file changed during compression"); }

bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

util::Error TaskImage::backup(int fd, const struct stat& st) {
  const std::string dir = util::JoinPath(conf::CFG->CacheDir, "backup");
  if (util::Error err = util::MakePrivateDir(dir)) return err;
  const std::string file = util::JoinPath(dir, util::CacheFileName(Path));
  // The name depends on the path alone: a backup left by an earlier run (or
  // by an image of this path that was removed) may hold the true original.
  if (backupPath().empty()) {
    if (util::Error err = KeepEarlierBackup(file, fd)) return err;
  }
  if (util::Error err = WriteBackup(fd, file, st)) return err;
  setBackupPath(file);
  return {};
}

util::Error TaskImage::unbackup() {
  const std::string from = backupPath();
  if (from.empty()) return util::Error::New("no backup");
  auto bytes = util::ReadFile(from);
  if (!bytes.Ok()) return bytes.Err();
  if (!originalHash_.empty()) {
    // The backup is the only copy of the original: one that is not what was
    // backed up (a disk fault, another program) must not overwrite the file.
    const auto& b = bytes.Value();
    const std::string hash = util::Sha256Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (hash != originalHash_) {
      auto err = util::Error::New(fmt::format("backup {} does not hold the original of {} (sha256 {}, recorded {})",
                                              from, Path, hash, originalHash_));
      IMGP_ERROR(Log(), "restore !!! {}", err);
      return err;
    }
  }
  const struct timespec omit = {0, UTIME_OMIT};
  const struct timespec times[2] = {haveOriginal_ ? original_.st_atim : omit,
                                    haveOriginal_ ? original_.st_mtim : omit};
  auto file = InPlaceFile::Open(Path);
  if (!file.Ok() && missing(Path) && haveOriginal_) file = InPlaceFile::Create(Path, original_);
  if (!file.Ok()) return file.Err();
  if ((file.Value().Stat().st_mode & S_IWUSR) == 0) return util::Error::New("file is read-only");
  // Same window and same recovery as in putInPlace: the backup is untouched.
  return file.Value().Replace(bytes.Value(), times);
}

util::Error TaskImage::putInPlace(std::span<const std::uint8_t> result) {
  auto file = InPlaceFile::Open(Path);
  if (!file.Ok()) {
    // Gone, replaced by a link or something else, or no longer writable
    // because it changed: any of these is a changed file.
    struct stat now {};
    if (::lstat(Path.c_str(), &now) != 0 || !SameFile(now, original_)) return changedError();
    return file.Err();
  }
  if (!SameFile(file.Value().Stat(), original_)) return changedError();

  // From the first byte written until Replace returns, the file holds part of
  // the result: the bytes come from memory in one pwrite, so that window is
  // as short as the kernel makes it. A crash inside it is undone from the
  // backup, which was flushed to disk before any tool ran: the durable record
  // of the image says "compressing" until this returns, and at start an image
  // in that state whose file is neither the original (backup) nor the result
  // gets the backup written back. A failed write is undone here at once.
  const struct timespec times[2] = {original_.st_atim, original_.st_mtim};
  util::Error err = file.Value().Replace(result, times);
  if (!err) return {};
  auto original = util::ReadFile(backupPath());
  if (!original.Ok() || file.Value().Replace(original.Value(), times)) originalOnlyInBackup_ = true;
  return err;
}

util::Error TaskImage::runPipeline(const std::string& format, const std::string& path) {
  if (format == "jpg") return img::Cjpeg(path).Err();
  if (format == "gif") return img::Gifsicle(path).Err();
  // png: the colour-profile test looks at the bytes as they were before any
  // tool rewrote the file.
  auto original = util::ReadFile(path);
  if (!original.Ok()) return original.Err();
  const auto& bytes = original.Value();
  if (img::PNGIsAnimated(bytes)) {
    // The quantiser and advpng drop the animation chunks and still report
    // success; advdef keeps every chunk.
    return img::Advdef(path).Err();
  }
  const util::Error quant = img::Pngquant(path).Err();
  if (quant && !quant.Contains("status 99")) return quant;
  return img::PNGExistColorProfile(bytes) ? img::Advdef(path).Err() : img::Advpng(path).Err();
}

util::Error TaskImage::Compress() {
  std::lock_guard lock(mu_);
  if (IsCompressed()) return util::Error::New("already compressed");
  FileIdentityLock fileLock(Path);

  if (originalOnlyInBackup_) {
    // Put the original back before anything else, so the backup is never
    // overwritten by what a failed write left in the file.
    if (util::Error err = unbackup()) {
      return util::Error::New("the original of " + Path + " is only in its backup and cannot be put back: " +
                              err.Message());
    }
    originalOnlyInBackup_ = false;
  }

  // One descriptor serves the format test, the backup and the working copy,
  // and its fstat is the identity the result is checked against. Reading
  // leaves the access time alone, also when the file is then left as it is.
  struct stat st {};
  auto opened = util::OpenRegular(Path, O_RDONLY | O_NOATIME, &st);
  if (!opened.Ok()) {
    if (opened.Err().Contains("not a regular file")) return opened.Err();
    IMGP_ERROR(img::Log(), "!!!DetectFormat {}", opened.Err());  // as format detection logs it
    return util::Error::New("not supported format: ");
  }
  const int fd = opened.Value().get();
  std::array<std::uint8_t, 4> header{};
  const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  const std::string format = img::DetectBytesFormat(std::span(header.data(), got > 0 ? static_cast<size_t>(got) : 0));
  if (format != "png" && format != "jpg" && format != "gif") {
    return util::Error::New("not supported format: " + format);
  }
  if (Record()) {
    auto known = recognise(fd, st);
    if (!known.Ok()) return known.Err();
    if (known.Value()) return {};
  }
  if ((st.st_mode & S_IWUSR) == 0) return util::Error::New("file is read-only");
  return compressRecorded(opened.Value(), st, format);
}

util::Result<bool> TaskImage::recognise(int fd, const struct stat& st) {
  auto canonical = util::CanonicalPath(Path);
  if (!canonical.Ok()) return canonical.Err();
  canonical_ = canonical.Value();
  auto found = Record()->Find(canonical_);
  if (!found.Ok()) return found.Err();
  if (!found.Value()) return false;
  const record::Entry& e = *found.Value();
  const std::string backup = util::JoinPath(util::JoinPath(conf::CFG->CacheDir, "backup"), e.BackupName);
  if (e.State == record::EntryState::kCompressing) {
    // Recovery at start could not settle it (its backup did not match):
    // a new compression would replace the only trace of the original.
    return util::Error::New(fmt::format("the compression of {} begun on {} was cut short and its backup {} "
                                        "could not be verified; see the log of the start",
                                        canonical_, e.StartedAtMs, backup));
  }
  // The size can only rule a match out; the hash decides.
  if (e.State != record::EntryState::kCompressed || !e.ResultHash || e.ResultSize != st.st_size) return false;
  auto digest = util::Sha256Fd(fd, Path);
  if (!digest.Ok()) return digest.Err();
  if (digest.Value().Sha256 != *e.ResultHash) return false;
  struct stat kept {};
  if (::stat(backup.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode) || kept.st_size != e.OriginalSize) {
    return util::Error::New(fmt::format("{} holds its compressed result, but the backup of its original, {}, is "
                                        "missing or not its size ({} bytes)",
                                        Path, backup, e.OriginalSize));
  }
  setBackupPath(backup);
  original_ = st;
  original_.st_mtim = {static_cast<time_t>(e.OriginalMtimeNs / 1'000'000'000),
                       static_cast<long>(e.OriginalMtimeNs % 1'000'000'000)};
  if (original_.st_mtim.tv_nsec < 0) {
    original_.st_mtim.tv_nsec += 1'000'000'000;
    --original_.st_mtim.tv_sec;
  }
  haveOriginal_ = true;
  originalHash_ = e.OriginalHash;
  OriginalSize = e.OriginalSize;
  CompressedSize = st.st_size;
  isCompressed_ = true;
  bumpListGeneration();
  return true;
}

util::Error TaskImage::compressRecorded(util::UniqueFd& file, const struct stat& st, const std::string& format) {
  const int fd = file.get();
  // The order of writes, each on disk before the next step begins, so that
  // the original is never lost whenever the process stops:
  //   1. backup synced          (backup, WriteBackup)
  //   2. BeginCompressing       the original's hash (of the backup's bytes),
  //                             size, time and the backup's name
  //   3. tools on the private working copy; the user's file is not touched
  //   4. NoteResult             the result's hash and size
  //   5. result in place        (putInPlace, synced)
  //   6. MarkCompressed
  // A failure after step 2 closes the row with MarkRestored, the file then
  // holding its original or its owner's edits; when a failed write in step 5
  // could not be undone, the row stays 'compressing' with its result noted,
  // and recovery at the next start puts the verified backup back. Steps 2, 4
  // and 6 are taken only with a record.
  record::Store* store = Record();
  bool begun = false;
  auto fail = [&](util::Error err) {
    if (begun && !originalOnlyInBackup_) {
      if (util::Error markErr = store->MarkRestored(canonical_)) {
        IMGP_ERROR(Log(), "record !!! {} {}", canonical_, markErr);
      }
    }
    return err;
  };

  if (util::Error err = backup(fd, st)) return err;
  original_ = st;
  haveOriginal_ = true;
  if (store) {
    auto kept = util::Sha256File(backupPath());
    if (!kept.Ok()) return kept.Err();
    record::Entry e;
    e.Path = canonical_;
    e.OriginalHash = kept.Value().Sha256;
    e.OriginalSize = kept.Value().Size;
    e.OriginalMtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    e.BackupName = std::string(util::BaseName(backupPath()));
    if (util::Error err = store->BeginCompressing(e)) return err;
    begun = true;
    originalHash_ = e.OriginalHash;
  }
  auto work = WorkingCopy::Make(conf::CFG->CacheDir, std::string(util::BaseName(Path)), fd);
  if (!work.Ok()) return fail(work.Err());
  struct stat copied {};
  if (::fstat(fd, &copied) != 0) return fail(util::Error::Errno("stat", Path, errno));
  if (!SameFile(copied, st)) return fail(changedError());  // written to while it was copied
  file.reset();

  if (util::Error err = runPipeline(format, work.Value()->Path())) return fail(err);
  struct stat result {};
  if (::stat(work.Value()->Path().c_str(), &result) != 0) {
    return fail(util::Error::Errno("stat", work.Value()->Path(), errno));
  }
  CompressedSize = result.st_size;
  // Not smaller than what was taken in, nor than what was backed up (the
  // file may have been replaced by a smaller one since it was taken in).
  if (result.st_size >= OriginalSize || result.st_size >= st.st_size) {
    return fail(util::Error::New("COMPRESS_LARGER"));
  }
  auto bytes = util::ReadFile(work.Value()->Path());
  if (!bytes.Ok()) return fail(bytes.Err());
  if (store) {
    const auto& b = bytes.Value();
    const std::string hash = util::Sha256Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (util::Error err = store->NoteResult(canonical_, hash, static_cast<std::int64_t>(b.size()))) return fail(err);
  }
  if (util::Error err = putInPlace(bytes.Value())) return fail(err);
  isCompressed_ = true;
  bumpListGeneration();
  if (store) {
    if (util::Error err = store->MarkCompressed(canonical_)) {
      // The file holds the result and the backup the original; the row keeps
      // the result noted, so the next start closes it as compressed.
      IMGP_ERROR(Log(), "record !!! {} {}", canonical_, err);
    }
  }
  return {};
}

util::Error TaskImage::Restore() {
  std::lock_guard lock(mu_);
  if (!IsCompressed() && !originalOnlyInBackup_) return util::Error::New("not compressed");
  FileIdentityLock fileLock(Path);
  // With a record: copy back synced (unbackup), then MarkRestored.
  if (util::Error err = unbackup()) return err;
  isCompressed_ = false;
  CompressedSize = 0;
  bumpListGeneration();
  originalOnlyInBackup_ = false;
  if (Record() && !canonical_.empty()) {
    // The file holds its original either way; a row left 'compressed' only
    // means the next compression of it starts afresh.
    if (util::Error err = Record()->MarkRestored(canonical_)) IMGP_ERROR(Log(), "record !!! {} {}", canonical_, err);
  }
  return {};
}

}  // namespace task
