/*
 * Adds a dialog's paths under one lock, so a lookup sees a whole batch or none of it.
 */
#include "shell/gtk/picked_paths.h"

namespace qnl::shell {

void PickedPaths::add(const std::vector<std::string>& paths) {
  const std::lock_guard<std::mutex> lock(mutex_);
  paths_.insert(paths.begin(), paths.end());
}

bool PickedPaths::contains(const std::string& path) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return paths_.count(path) != 0;
}

}  // namespace qnl::shell
