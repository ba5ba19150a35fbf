#pragma once
// The module loggers of the web layer: "web" for the HTTP API and "WSAPI" for
// the event channel. Both are created on first use and live for the process;
// the start sequence touches them before the logging set-up.

#include "app/util/log.hpp"

namespace web {

inline const util::Logger& Log() {
  static const util::Logger logger = util::NewModuleLogger("web");
  return logger;
}

inline const util::Logger& WSLog() {
  static const util::Logger logger = util::NewModuleLogger("WSAPI");
  return logger;
}

}  // namespace web
