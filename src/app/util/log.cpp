/*
 * Keeps one registry of named spdlog loggers that share one sink and threshold. NewModuleLogger
 * creates or returns a logger under the registry mutex, and InstallLogDestination rewires every
 * existing one. attach is the one place both use, so loggers made before and after installation
 * end up configured alike.
 */
#include "app/util/log.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

namespace util {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Logger> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink;
  spdlog::level::level_enum threshold = level::kInfo;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers outlive static teardown
  return *r;
}

void attach(const Logger& logger, const Registry& r) {
  logger->sinks().clear();
  // Before a destination is installed the sink is null, so the logger has no sinks and writes
  // nothing.
  if (r.sink) logger->sinks().push_back(r.sink);
  logger->set_level(r.threshold);
  // Flushing at trace and above means every message is flushed as it is written.
  logger->flush_on(spdlog::level::trace);
}

}  // namespace

Logger NewModuleLogger(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(name);
  // A repeated name returns the same shared logger, so later sink and level changes reach every
  // holder.
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name);
  attach(logger, r);
  r.loggers.emplace(name, logger);
  return logger;
}

void InstallLogDestination(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum threshold) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = std::move(sink);
  r.threshold = threshold;
  for (auto& [name, logger] : r.loggers) attach(logger, r);
}

}  // namespace util
