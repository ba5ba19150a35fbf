#pragma once
// File helpers: directory creation, the byte-for-byte file copy that makes and
// puts back backups, and the discovery of image files under given paths.
// None of them keeps state or takes a lock; all may run on any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/log.hpp"

namespace util {

// UniqueFd owns one file descriptor and closes it when it goes away.
// Movable, not copyable; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// OpenRegular opens `path` with `flags` (O_RDONLY or O_WRONLY, plus any
// O_CREAT/O_EXCL and `createMode`) in a way that can never block and never
// follows a symbolic link at the last element (O_NONBLOCK | O_NOFOLLOW |
// O_CLOEXEC), and accepts only a regular file: anything else (a FIFO, a
// device, a socket, a directory, a symbolic link) fails with
// "open <path>: not a regular file".
// `st`, when given, receives the opened file's fstat. With O_NOATIME, a
// process that may not use it opens without it.
Result<UniqueFd> OpenRegular(const std::string& path, int flags, struct stat* st = nullptr, mode_t createMode = 0600);

// MakePrivateDir makes the cache folder `path` private to the server's user:
// missing parents are created 0777 (less the umask), `path` itself 0700
// whatever the umask, and an existing folder (from an older version, made
// 0755) is tightened to 0700. A folder that is a symbolic link or belongs to
// another user is refused ("cache folder <path> is not the server's own"),
// since whoever owns it could read what goes in.
Error MakePrivateDir(const std::string& path);

// FileInfo is what an examination of one directory entry reports
// (without following a symbolic link at the entry itself).
struct FileInfo {
  std::int64_t Size = 0;  // bytes; for a symbolic link, the link's own size
  mode_t Mode = 0;        // st_mode: type and permission bits
  bool IsDir() const { return S_ISDIR(Mode); }
};

// MkdirAll creates `path` and every missing parent with `perm` (less the
// process's umask). An existing directory is fine; an existing non-directory
// is an error ("mkdir P: Not a directory").
Error MkdirAll(std::string_view path, mode_t perm);

// AnchorAtWorkingDir returns `path` as it is when it is absolute, else the
// process's working directory and `path` joined by "/" (not cleaned, so a
// ".." after a symbolic link keeps its meaning). For paths handed to a
// program that runs in another directory. Fails only when the working
// directory cannot be had ("getcwd <path>: <reason>").
Result<std::string> AnchorAtWorkingDir(const std::string& path);

// ReadFile returns every byte of the regular file at `path` (opened as
// OpenRegular does), or the failure of open or read.
Result<std::vector<std::uint8_t>> ReadFile(const std::string& path);

// WriteFile puts `bytes` into the file at `path`: created 0666 (less the
// umask) when missing, truncated keeping its permission bits otherwise. The
// first failure of open, write or close is returned; a write that makes no
// progress is a "short write".
Error WriteFile(const std::string& path, std::span<const std::uint8_t> bytes);

// WritePrivateFile is WriteFile for the cache: the file is created 0600 and
// an existing one is set to 0600 whatever its mode was; a symbolic link at
// `path` is not followed.
Error WritePrivateFile(const std::string& path, std::span<const std::uint8_t> bytes);

// CopyFdToPrivateFile copies every byte of the open regular file `srcFd`,
// read from offset 0 (its file position is not used), into `dst`, which is
// created 0600 or truncated and set to 0600, without following a symbolic
// link at `dst` (plus `extraFlags`, e.g. O_EXCL). Returns the open
// destination so the caller can flush it or set its times. Nothing is
// flushed here.
Result<UniqueFd> CopyFdToPrivateFile(int srcFd, const std::string& dst, int extraFlags = 0);

// CopyFile copies every byte of the regular file `src` (opened as
// OpenRegular does) into `dst`. Missing directories of
// `dst` are created 0777 (less umask); `dst` is created 0777 (less umask)
// when missing and truncated when it exists, keeping its own permission bits.
// Returns the failure of the first step that failed, in the operating
// system's words. Nothing is flushed to disk.
Error CopyFile(std::string_view src, std::string_view dst);

// ImageFileSet maps each discovered path to the information of its entry.
using ImageFileSet = std::map<std::string, FileInfo>;

// GrepImages walks each path in turn, depth first, entries in byte order,
// and collects every regular file whose name ends in .png, .jpg, .jpeg or
// .gif (any case). Entries inside a folder are examined without following
// symbolic links: links, FIFOs, sockets and devices are skipped, each with one
// DEBUG line on `log`, and a link to a folder is not walked.
//
// A root is what the caller chose, so a root that is a symbolic link is
// followed: a link to a folder is walked (with or without a trailing "/"),
// its entries named under the caller's text; a link to a regular image file
// enters the set under the link's resolved target path (the file that will
// be compressed; the link itself is never replaced), and only when that
// target's name has an image extension, so a link cannot expose a file of
// another kind. Any other root enters under the caller's text unchanged;
// entries beneath a folder get the cleaned join of folder and name.
//
// A root that does not exist contributes nothing. A folder that cannot be
// read is skipped with one WARNING line and the walk goes on with its
// siblings. Folders are opened without blocking and without following a
// link; no file is opened. `log` may be null (nothing is logged).
ImageFileSet GrepImages(const std::vector<std::string>& paths, const Logger& log = nullptr);

// IsImageExtension tells whether `path` ends in one of the image extensions.
bool IsImageExtension(std::string_view path);

}  // namespace util
