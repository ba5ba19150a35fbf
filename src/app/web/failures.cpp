/*
 * Builds the failure map by asking every registered image for its last failure code, skipping
 * images whose code is empty.
 */
#include "app/web/failures.hpp"

#include "app/task/task_manager.hpp"

namespace web {

void Failures(Context& c) {
  nlohmann::json failures = nlohmann::json::object();
  for (const auto& image : task::Manager->Images()) {
    std::string code = image->LastFailure();
    if (!code.empty()) failures[image->ID] = std::move(code);
  }
  c.JSON({{"failures", std::move(failures)}});
}

}  // namespace web
