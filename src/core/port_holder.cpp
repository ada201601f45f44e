#include "core/port_holder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace qnl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";

// Inodes of sockets in state LISTEN on `port` in one /proc/net/tcp-format table.
void listening_inodes(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    char* end = nullptr;
    const long local_port = std::strtol(local.c_str() + colon + 1, &end, 16);
    if (*end == '\0' && local_port == port && inode != "0") inodes.insert(inode);
  }
}

}  // namespace

std::optional<PortHolder> find_port_holder(int port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid_text = process.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_error;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code link_error;
      const std::string target = fs::read_symlink(fd.path(), link_error).string();
      if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
      PortHolder holder;
      holder.pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
      std::ifstream comm(process.path() / "comm");
      std::getline(comm, holder.name);
      return holder;
    }
  }
  return std::nullopt;
}

}  // namespace qnl
