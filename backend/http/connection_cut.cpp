#include "http/connection_cut.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/http_status.h"

namespace qnl::backend {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// "addr" and port of a socket address; false for families other than IPv4/IPv6.
bool endpoint_of(const sockaddr_storage& address, std::string& host, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return false;
    port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  host = text;
  return true;
}

bool same_endpoint(int fd, bool peer, const std::string& host, int port) {
  std::string found_host;
  int found_port = -1;
  return socket_endpoint(fd, peer, found_host, found_port) && found_port == port &&
         found_host == host;
}

// The socket carrying `req`, or -1. The library does not hand its socket to handlers; the
// pair of endpoints names it exactly, since no two open sockets share both.
int request_socket(const httplib::Request& req) {
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
  if (!dir) return -1;
  while (const dirent* entry = readdir(dir.get())) {
    int fd = -1;
    const char* name = entry->d_name;
    const auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec != std::errc() || *end != '\0' || fd < 0) continue;
    if (same_endpoint(fd, true, req.remote_addr, req.remote_port) &&
        same_endpoint(fd, false, req.local_addr, req.local_port)) {
      return fd;
    }
  }
  return -1;
}

// Reads and drops what the client still sends, for a short while, before the socket is
// closed: closing with unread bytes makes the kernel send a reset, and a client still writing
// its body would lose the answer with it. Bounded in time and bytes, so a refused body is never
// read whole.
void drain_briefly(int fd) {
  constexpr auto kLinger = std::chrono::milliseconds(1000);
  constexpr size_t kMaxBytes = 32u << 20;
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  char buffer[64 * 1024];
  size_t drained = 0;
  while (drained < kMaxBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

bool socket_endpoint(int fd, bool peer, std::string& host, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return rc == 0 && endpoint_of(address, host, port);
}

bool answer_and_end_connection(const httplib::Request& req, const httplib::Response& res,
                               const httplib::Headers& extra_headers) {
  const int fd = request_socket(req);
  return fd >= 0 && answer_and_end_connection(fd, req, res, extra_headers);
}

bool answer_and_end_connection(int fd, const httplib::Request& req, const httplib::Response& res,
                               const httplib::Headers& extra_headers) {
  std::string text = "HTTP/1.1 " + status_line_text(res.status) + "\r\n";
  for (const auto* headers : {&extra_headers, &res.headers}) {
    for (const auto& [name, value] : *headers) {
      if (name == "Content-Length" || name == "Connection") continue;
      text += name + ": " + value + "\r\n";
    }
  }
  text += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += res.body;
  // A few hundred bytes fit the socket's buffer; a client that reads nothing loses nothing else.
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (shutdown(fd, SHUT_WR) != 0) return false;
  const bool body_follows =
      req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  if (body_follows) drain_briefly(fd);
  return true;
}

}  // namespace qnl::backend
