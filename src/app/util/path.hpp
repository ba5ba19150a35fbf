#pragma once
// Slash-separated path texts, cleaned lexically: the file names of images,
// backups and thumbnails are built from these, so they never depend on what
// is on disk.

#include <string>
#include <string_view>

namespace util {

// CleanPath returns the shortest path text equal to `path` by lexical rules:
// runs of "/" become one, "." elements are dropped, ".." removes the element
// before it (and is dropped right after the root), a trailing "/" goes away.
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// JoinPath joins the non-empty parts with one "/" and cleans the result;
// when every part is empty the result is the empty text.
std::string JoinPath(std::string_view a, std::string_view b);

// DirName is the path without its last element, cleaned; "." for a bare name.
std::string DirName(std::string_view path);

// BaseName is the last element of the path ("" for an empty path).
std::string_view BaseName(std::string_view path);

// Extension is the last element's text from its last "." on, or "".
std::string_view Extension(std::string_view path);

}  // namespace util
