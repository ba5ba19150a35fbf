#pragma once
// The HTTP layer's own log output: one line per finished request, and the
// block the recovery layer writes when a handler aborts. Both go to the
// process log writer in a single Write each, outside the module loggers'
// lock, so they never mix with each other or with module log lines.
//
// A request line (ESC is the byte 0x1B):
//
//   [IMGP] 2018/02/13 - 09:00:01 |ESC[97;42m 200 ESC[0m|     1.234ms | 127.0.0.1:5555 |ESC[97;44m  ESC[0m GET     /images
//
// then one "Error #01: image not found" line per error the handler recorded.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/log_writer.hpp"
#include "app/web/conn.hpp"

namespace web {

// RequestRecord is what the line of one finished request reports.
struct RequestRecord {
  std::chrono::system_clock::time_point End;  // shown in local time
  int Status = 200;
  std::chrono::nanoseconds Latency{0};
  std::string ClientAddress;
  std::string Method;
  std::string Path;
  std::vector<std::string> Errors;  // in the order they were recorded
};

// FormatRequestLine lays a record out as above: tag, "yyyy/mm/dd - HH:MM:SS",
// status in its class colour right-aligned in 3, the latency right-aligned in
// 13 columns (FormatDuration, truncated to whole seconds past a minute), the
// client address, the method colour, the method left-aligned in 7, the path,
// a newline, then "Error #%02d: %s\n" per error.
std::string FormatRequestLine(const RequestRecord& r);

// FormatDuration writes a duration in its short form: "0s", "150ns",
// "15.2µs", "1.234567ms", "2.5s", "1m30.5s", "2h0m0s" (as many fraction
// digits as needed, trailing zeros dropped; negative values with "-").
std::string FormatDuration(std::chrono::nanoseconds d);

// ClientAddress is the trimmed first value of X-Real-Ip if not empty, else
// the trimmed part before the first comma of X-Forwarded-For if not empty,
// else `peer` (the connection's host:port).
std::string ClientAddress(const Request& req, std::string_view peer);

// LoggedPath is the request target's path, percent-decoded, without the
// query; control bytes are written back as %XX so that a request cannot put
// line breaks or terminal escapes into the log.
std::string LoggedPath(std::string_view target);

// FormatRecoveryBlock is the recovery layer's report of an abort:
// "2018/02/13 09:00:01 Panic recovery -> <message>\n<stack>\n".
std::string FormatRecoveryBlock(std::chrono::system_clock::time_point at, std::string_view message,
                                std::string_view stack);

// StackTrace lists the frames of the calling thread, one per line.
std::string StackTrace();

// SetLogWriter makes `writer` the destination of request lines and recovery
// blocks; the logging set-up calls it. Until then (or with nullptr) they go
// to standard output. Thread-safe.
void SetLogWriter(std::shared_ptr<const util::LogWriter> writer);

// WriteRequestLine writes FormatRequestLine(r) in one Write. Thread-safe.
void WriteRequestLine(const RequestRecord& r);

// LogRequest writes the line of the request `req` that began at `start` and
// has just ended: status conn.Status(), client ClientAddress(req, peer),
// path LoggedPath(target), and the handler's `errors`. Thread-safe.
void LogRequest(const Request& req, const Conn& conn, std::chrono::steady_clock::time_point start,
                const std::vector<std::string>& errors = {});
// LogRequest with the status and peer given, for a request whose line is
// written after its Conn is gone (a WebSocket connection that has ended).
void LogRequest(const Request& req, int status, std::string_view peer, std::chrono::steady_clock::time_point start,
                const std::vector<std::string>& errors = {});

// WriteRecoveryBlock writes the recovery block for `message` with the
// calling thread's stack, in one Write. Thread-safe.
void WriteRecoveryBlock(std::string_view message);

}  // namespace web
