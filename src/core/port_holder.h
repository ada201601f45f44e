// Which program listens on a TCP port of this machine, as far as /proc tells (only processes
// of the same user show their sockets).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qnl {

struct PortHolder {
  pid_t pid = 0;
  std::string name;  // the command name (/proc/PID/comm)
};

// The process holding a listening TCP socket (IPv4 or IPv6) on `port`, or nullopt when the
// system does not say.
std::optional<PortHolder> find_port_holder(int port);

}  // namespace qnl
