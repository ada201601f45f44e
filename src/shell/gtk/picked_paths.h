// The files a window's file-open dialog returned, the only ones its pages may have read.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qnl::shell {

// A set of paths, safe to use from any thread.
class PickedPaths {
 public:
  // Remembers `paths` exactly as the dialog gave them.
  void add(const std::vector<std::string>& paths);

  // True when the dialog returned exactly `path`.
  bool contains(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

}  // namespace qnl::shell
