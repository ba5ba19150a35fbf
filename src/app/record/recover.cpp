#include "app/record/recover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/util/path.hpp"
#include "app/util/sha256.hpp"

namespace record {
namespace {

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// putBack copies the first `size` bytes of the open backup `from` into the
// existing regular file at `path`, in place: the same inode keeps its owner,
// group, permission bits and hard links. Write, then cut to length, then
// set the times back (access time as it was, modification time the
// original's), then fsync. A crash inside leaves a partly written file and
// the row still 'compressing', so the next start does the same again.
util::Error putBack(int from, const std::string& backup, std::int64_t size, const std::string& path,
                    std::int64_t mtimeNs) {
  fdCloser to{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  if (to.fd < 0) return util::Error::Errno("open", path, errno);
  struct stat st {};
  if (::fstat(to.fd, &st) != 0) return util::Error::Errno("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return util::Error::New("put back " + path + ": not a regular file");

  std::vector<char> buf(1 << 17);
  off_t done = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<std::int64_t>(size - done, static_cast<std::int64_t>(buf.size())));
    const ssize_t n = ::pread(from, buf.data(), want, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::Errno("read", backup, errno);
    if (n == 0) return util::Error::New("read " + backup + ": shorter than its recorded original");
    for (ssize_t w = 0; w < n;) {
      const ssize_t m = ::pwrite(to.fd, buf.data() + w, static_cast<size_t>(n - w), done + w);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return util::Error::Errno("write", path, errno);
      if (m == 0) return util::Error::New("write " + path + ": short write");
      w += m;
    }
    done += n;
  }
  if (::ftruncate(to.fd, done) != 0) return util::Error::Errno("truncate", path, errno);
  // Floor division keeps the nanoseconds in [0, 1e9) for times before 1970.
  std::int64_t sec = mtimeNs / 1'000'000'000, nsec = mtimeNs % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  const struct timespec times[2] = {st.st_atim, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  if (::futimens(to.fd, times) != 0) return util::Error::Errno("utimes", path, errno);
  if (::fsync(to.fd) != 0) return util::Error::Errno("fsync", path, errno);
  return {};
}

// settle decides one cut-short compression. Returns what was done; the row
// is closed only when the file is known to be right.
Outcome settle(Store& store, const Entry& e, const std::string& backupDir) {
  Outcome out{e.Path, Recovery::kFailed, {}};
  auto close = [&](Recovery what, util::Error err) {
    out.What = what;
    out.Err = std::move(err);
    if (!out.Err) {
      if (util::Error markErr = what == Recovery::kResult ? store.MarkCompressed(e.Path) : store.MarkRestored(e.Path)) {
        out.What = Recovery::kFailed;
        out.Err = markErr;
      }
    }
    return out;
  };

  auto now = util::Sha256File(e.Path);
  if (!now.Ok()) {
    struct stat st {};
    if (::lstat(e.Path.c_str(), &st) != 0 && errno == ENOENT) return close(Recovery::kGone, {});
    return close(Recovery::kFailed, now.Err());
  }
  const std::string& hash = now.Value().Sha256;
  if (hash == e.OriginalHash) return close(Recovery::kOriginal, {});
  if (e.ResultHash && hash == *e.ResultHash) return close(Recovery::kResult, {});
  // Until a result is noted the user's file is never written, so a
  // difference is its owner's change, and the backup would undo it.
  if (!e.ResultHash) return close(Recovery::kChanged, {});

  const std::string backup = util::JoinPath(backupDir, e.BackupName);
  fdCloser from{::open(backup.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  if (from.fd < 0) {
    out.What = Recovery::kBadBackup;
    out.Err = util::Error::Errno("open", backup, errno);
    return out;
  }
  auto verified = util::Sha256Fd(from.fd, backup);
  if (!verified.Ok() || verified.Value().Sha256 != e.OriginalHash) {
    out.What = Recovery::kBadBackup;
    out.Err = verified.Ok() ? util::Error::New(fmt::format("backup {} holds sha256 {}, the original was {}", backup,
                                                           verified.Value().Sha256, e.OriginalHash))
                            : verified.Err();
    return out;
  }
  return close(Recovery::kPutBack, putBack(from.fd, backup, verified.Value().Size, e.Path, e.OriginalMtimeNs));
}

void logOutcome(const util::Logger& log, const Outcome& o, const std::string& backupDir, const Entry& e) {
  const std::string backup = util::JoinPath(backupDir, e.BackupName);
  switch (o.What) {
    case Recovery::kOriginal:
      IMGP_INFO(log, "recover {}: holds its original; closed", o.Path);
      break;
    case Recovery::kResult:
      IMGP_INFO(log, "recover {}: holds its compressed result; closed as compressed", o.Path);
      break;
    case Recovery::kPutBack:
      IMGP_WARNING(log, "recover {}: was partly written; its original is back from {}", o.Path, backup);
      break;
    case Recovery::kChanged:
      IMGP_INFO(log, "recover {}: changed by another program during its compression; left as it is", o.Path);
      break;
    case Recovery::kGone:
      IMGP_INFO(log, "recover {}: is gone; left so, its original stays in {}", o.Path, backup);
      break;
    case Recovery::kBadBackup:
      IMGP_ERROR(log, "recover {}: its backup does not match the recorded original, nothing copied: {}", o.Path,
                 o.Err);
      break;
    case Recovery::kFailed:
      IMGP_ERROR(log, "recover {}: left for the next start: {}", o.Path, o.Err);
      break;
  }
}

}  // namespace

util::Result<std::vector<Outcome>> Recover(Store& store, const std::string& backupDir, const util::Logger& log) {
  auto rows = store.Compressing();
  if (!rows.Ok()) return rows.Err();
  std::vector<Outcome> outcomes;
  outcomes.reserve(rows.Value().size());
  for (const Entry& e : rows.Value()) {
    outcomes.push_back(settle(store, e, backupDir));
    logOutcome(log, outcomes.back(), backupDir, e);
  }
  return outcomes;
}

}  // namespace record
