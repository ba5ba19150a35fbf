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

namespace util {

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

// ReadFile returns every byte of the file at `path`, or the failure of
// open or read.
Result<std::vector<std::uint8_t>> ReadFile(const std::string& path);

// WriteFile puts `bytes` into the file at `path`: created 0666 (less the
// umask) when missing, truncated keeping its permission bits otherwise. The
// first failure of open, write or close is returned; a write that makes no
// progress is a "short write".
Error WriteFile(const std::string& path, std::span<const std::uint8_t> bytes);

// CopyFile copies every byte of `src` into `dst`. Missing directories of
// `dst` are created 0777 (less umask); `dst` is created 0777 (less umask)
// when missing and truncated when it exists, keeping its own permission bits.
// Returns the failure of the first step that failed, in the operating
// system's words. Nothing is flushed to disk.
Error CopyFile(std::string_view src, std::string_view dst);

// ImageFileSet maps each discovered path to the information of its entry.
using ImageFileSet = std::map<std::string, FileInfo>;

// GrepImages walks each path in turn, depth first, entries in byte order,
// without following symbolic links, and collects every entry that is not a
// directory and whose name ends in .png, .jpg, .jpeg or .gif (any case).
// A root enters the set under the caller's text unchanged; entries beneath a
// directory get the cleaned join of directory and name. A root that cannot be
// examined, a directory that cannot be read or a child that cannot be
// examined ends the walk of that root only; what was found stays.
ImageFileSet GrepImages(const std::vector<std::string>& paths);

// IsImageExtension tells whether `path` ends in one of the image extensions.
bool IsImageExtension(std::string_view path);

}  // namespace util
