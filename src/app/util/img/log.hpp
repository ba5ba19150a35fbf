#pragma once
// The module logger "img" of the image utilities (tool runner, format detection).

#include "app/util/log.hpp"

namespace img {

inline const util::Logger& Log() {
  static const util::Logger logger = util::NewModuleLogger("img");
  return logger;
}

}  // namespace img
