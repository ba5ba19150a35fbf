#pragma once
// ServeFile: answers a GET with the bytes of one file on disk, the way a
// static-file server does, for the image route (original, compressed and
// thumbnail files).
//
// - 200 with Content-Type (from the name's extension, else sniffed from the
//   first 512 bytes, so backup and thumbnail files, which have none, still
//   come out as image/png, image/jpeg or image/gif), Content-Length,
//   Accept-Ranges: bytes, Last-Modified (IMF-fixdate, GMT) and Date.
// - Conditional requests (RFC 7232): If-Match, then If-Unmodified-Since
//   (412); If-None-Match, else If-Modified-Since (304). No ETag is sent, so
//   "*" is the only entity tag that matches.
// - Byte ranges (RFC 7233): one range gives 206 with Content-Range, several
//   a 206 multipart/byteranges answer; none satisfiable gives 416 with
//   "Content-Range: bytes */size"; If-Range with a date (an entity tag never
//   matches) turns ranges off unless the file is unchanged; ranges adding up
//   to more than the file are answered with the whole file; a Range header of
//   another unit is ignored.
// - A missing file (or a path through a non-directory) gives 404 "404 page
//   not found", one that may not be read 403 "403 Forbidden", any other
//   failure to open or stat it 500 "500 Internal Server Error", each as
//   text/plain; charset=utf-8 with a newline. A directory, or anything else
//   that is not a regular file (a FIFO would block, a device never ends),
//   gives the 404 as well: no listing, no redirect.
//
// The file is sent in pieces straight from disk, never read whole. A read
// failure half-way closes the connection, since the length was promised.
// Runs on the connection's thread and blocks until the answer is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/web/conn.hpp"

namespace web {

void ServeFile(const Request& req, Conn& conn, const std::string& path);

// DetectContentType names the media type of content from its first bytes
// (at most 512 are looked at): image/png, image/jpeg, image/gif, image/webp,
// image/bmp, image/x-icon, application/pdf, application/zip, ...; text
// without binary bytes is "text/plain; charset=utf-8" (HTML is never
// guessed); anything else "application/octet-stream".
std::string DetectContentType(std::string_view data);

// The header parsers ServeFile uses, open to tests and fuzzing.
// ParseHTTPDate reads an IMF-fixdate, RFC 850 or asctime date as seconds
// since the epoch; nothing for any other text.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);
// ParseRangeHeader reads a Range header against a file of `size` bytes and
// appends the (start, length) pairs it asks for: kWhole for no header or
// another unit, kInvalid for a malformed one, kNoOverlap when no range
// overlaps the file.
enum class RangeOutcome { kWhole, kRanges, kInvalid, kNoOverlap };
RangeOutcome ParseRangeHeader(std::string_view header, std::int64_t size,
                              std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);

}  // namespace web
