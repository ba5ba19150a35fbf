#pragma once
// The module logger "TaskImage" of the image tasks.

#include "app/util/log.hpp"

namespace task {

inline const util::Logger& Log() {
  static const util::Logger logger = util::NewModuleLogger("TaskImage");
  return logger;
}

}  // namespace task
