// A loopback HTTP server that keeps each request's exact bytes, for asserting multipart bodies
// byte for byte (the recording server's library parses multipart bodies away).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qnl::testing {

struct RawRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;

  // The value of header `name` (case-insensitive), or empty.
  std::string header(std::string name) const {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 0x7F.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t line = head.find("\r\n");
    // Starting at the first CRLF skips the request line. The head ends in two CRLFs, so the blank
    // line is read as an empty text without a colon. After it, line + 2 equals head.size() and the
    // loop stops.
    while (line != std::string::npos && line + 2 < head.size()) {
      const size_t start = line + 2;
      const size_t end = head.find("\r\n", start);
      const std::string text = head.substr(start, end - start);
      const size_t colon = text.find(':');
      std::string key = text.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (colon != std::string::npos && key == name) {
        // The first matching header wins. Only leading spaces are dropped, so tabs and trailing
        // spaces stay in the value.
        const size_t value = text.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? "" : text.substr(value);
      }
      line = end;
    }
    return {};
  }
};

struct RawResponse {
  // Not explicit, so a responder can return a bare status or a braced pair.
  RawResponse(int status_code = 200, std::string text = "{}")
      : status(status_code), body(std::move(text)) {}
  int status;
  std::string body;
};

// Serves one request per connection on 127.0.0.1 (answers carry "Connection: close"); the
// responder sees the request's index and bytes. Only Content-Length bodies are read.
class RawHttpServer {
 public:
  using Responder = std::function<RawResponse(size_t index, const RawRequest&)>;

  explicit RawHttpServer(Responder responder) : responder_(std::move(responder)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname writes
    // it back for url().
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("RawHttpServer: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // The socket is already listening here, so a client can connect as soon as the constructor
    // returns.
    thread_ = std::thread([this] { serve(); });
  }

  // The thread is joined before the listener closes, because serve() polls that descriptor until
  // it sees the flag. An idle server notices within one 20 ms poll.
  ~RawHttpServer() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy made under the lock, as the server thread may be appending.
  std::vector<RawRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Connections are handled one after another on this thread, so the responder calls never
  // overlap.
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      close(connection);
    }
  }

  void handle(int connection) {
    RawRequest request;
    std::string data;
    char buffer[65536];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      data.append(buffer, static_cast<size_t>(got));
      // The whole buffer is searched again after each read, because the blank line may be split
      // between two recv calls.
      head_end = data.find("\r\n\r\n");
    }
    request.head = data.substr(0, head_end + 4);
    // Bytes that arrived together with the head are the start of the body.
    request.body = data.substr(head_end + 4);
    const std::string length_text = request.header("Content-Length");
    const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    // If the peer closes early, the request is still recorded with the shorter body.
    while (request.body.size() < length) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.body.append(buffer, static_cast<size_t>(got));
    }
    size_t index = 0;
    {
      // The request is stored before the answer goes out, so a client that has its answer will
      // find it in requests(). The lock is released before the responder runs, so a responder may
      // call requests() itself.
      std::lock_guard<std::mutex> lock(mutex_);
      index = requests_.size();
      requests_.push_back(request);
    }
    const RawResponse response = responder_(index, request);
    const std::string answer = "HTTP/1.1 " + std::to_string(response.status) +
                               " Whatever\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(response.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + response.body;
    size_t sent = 0;
    while (sent < answer.size()) {
      // send may take only part of the answer. MSG_NOSIGNAL turns a closed peer into an error
      // return instead of a SIGPIPE.
      const ssize_t n = send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  Responder responder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

}  // namespace qnl::testing
