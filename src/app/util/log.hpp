#pragma once
// Module loggers: every subsystem logs through its own named logger ("main",
// "TaskImage", "img", "web", "WSAPI"). All of them deliver to one destination
// that the logging set-up installs; until then they write nothing.
//
// The system has six levels; spdlog has six too, so they map one to one with
// NOTICE in spdlog's "info" slot:
//   DEBUG=trace, INFO=debug, NOTICE=info, WARNING=warn, ERROR=err, CRITICAL=critical.
// Use the IMGP_* macros, which also record the statement's file and line.

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace util {

using Logger = std::shared_ptr<spdlog::logger>;

namespace level {
inline constexpr auto kDebug = spdlog::level::trace;
inline constexpr auto kInfo = spdlog::level::debug;
inline constexpr auto kNotice = spdlog::level::info;
inline constexpr auto kWarning = spdlog::level::warn;
inline constexpr auto kError = spdlog::level::err;
inline constexpr auto kCritical = spdlog::level::critical;
}  // namespace level

// NewModuleLogger returns the module logger of that name, creating it on the
// first call. A logger created after the destination was installed gets it at
// once. Thread-safe.
Logger NewModuleLogger(const std::string& name);

// InstallLogDestination makes `sink` the one destination of every module
// logger, existing and future, and sets the threshold of all of them.
// Called by the logging set-up before anything is served.
void InstallLogDestination(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum threshold);

}  // namespace util

#define IMGP_LOG_AT(logger, lvl, ...) \
  (logger)->log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(nullptr)}, lvl, __VA_ARGS__)
#define IMGP_CRITICAL(logger, ...) IMGP_LOG_AT(logger, ::util::level::kCritical, __VA_ARGS__)
#define IMGP_ERROR(logger, ...) IMGP_LOG_AT(logger, ::util::level::kError, __VA_ARGS__)
#define IMGP_WARNING(logger, ...) IMGP_LOG_AT(logger, ::util::level::kWarning, __VA_ARGS__)
#define IMGP_NOTICE(logger, ...) IMGP_LOG_AT(logger, ::util::level::kNotice, __VA_ARGS__)
#define IMGP_INFO(logger, ...) IMGP_LOG_AT(logger, ::util::level::kInfo, __VA_ARGS__)
#define IMGP_DEBUG(logger, ...) IMGP_LOG_AT(logger, ::util::level::kDebug, __VA_ARGS__)
