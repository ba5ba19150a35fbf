#pragma once
// The logging set-up: builds the process log writer and installs the line
// formatter as the one destination of every module logger.

#include <memory>

#include "app/cfg/cfg.hpp"
#include "app/util/log_writer.hpp"

namespace server {

// The debug log file; it does not follow CacheDir.
inline constexpr const char* kDebugLogFile = "/tmp/log.txt";

// SetupLogging opens the debug log file when `c.Debug` is set (append,
// created 0666 less umask) and makes the writer "file, then standard output",
// else standard output alone; threshold DEBUG in debug mode, INFO otherwise.
// A log file that cannot be opened aborts through PanicIf.
// Returns the process log writer for the HTTP layer.
std::shared_ptr<const util::LogWriter> SetupLogging(const conf::cfg& c, const char* logFile = kDebugLogFile);

}  // namespace server
