#include "http/connection_gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/http_status.h"
#include "http/connection_cut.h"

namespace qnl::backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// True when `fd` becomes ready for `events` within the timeout.
bool wait_for(int fd, short events, time_t sec, time_t usec) {
  const auto ms = sec * 1000 + usec / 1000;
  pollfd waiting{fd, events, 0};
  int rc = 0;
  do {
    rc = poll(&waiting, 1, static_cast<int>(ms));
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (waiting.revents & (events | POLLHUP | POLLERR)) != 0;
}

// The whole answer sent when the gate ends a connection itself.
std::string gate_answer(int status) {
  const char* message = status == 408   ? "request head not received in time"
                        : status == 431 ? "request head too large"
                                        : "too many connections from this client";
  const std::string body = nlohmann::json{{"error", message}}.dump();
  std::string text = "HTTP/1.1 " + status_line_text(status) +
                     "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n";
  if (status == 503) text += "Retry-After: 1\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return text + body;
}

// The worker's view of a connection: first the bytes the gate already read (the head, maybe
// more), then the socket, each receive bounded by the read timeout. Reads never go past what
// the library asks for, so the next request stays in the socket or in `leftover()`.
class GateStream final : public httplib::Stream {
 public:
  struct Timeouts {
    time_t read_sec, read_usec, write_sec, write_usec;
    std::chrono::milliseconds body_grace;
    size_t min_body_rate;  // bytes per second
  };

  GateStream(int fd, std::string buffered, const Timeouts& timeouts)
      : fd_(fd),
        buffered_(std::move(buffered)),
        read_sec_(timeouts.read_sec),
        read_usec_(timeouts.read_usec),
        write_sec_(timeouts.write_sec),
        write_usec_(timeouts.write_usec),
        body_grace_(timeouts.body_grace),
        min_body_rate_(std::max<size_t>(timeouts.min_body_rate, 1)) {}

  bool is_readable() const override {
    return offset_ < buffered_.size() || wait_for(fd_, POLLIN, read_sec_, read_usec_);
  }
  // Writable and not closed by the peer: a stream whose client left ends at its next write.
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, write_sec_, write_usec_) && peer_still_there();
  }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < buffered_.size()) {
      const size_t n = std::min(size, buffered_.size() - offset_);
      std::memcpy(ptr, buffered_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    // The head was whole in the buffer: what comes from the socket is body, which must not
    // trickle. It may take the grace, then as long as its bytes at the least rate.
    const auto allowed =
        body_grace_ + std::chrono::milliseconds((from_socket_ + 1) * 1000 / min_body_rate_);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(started_ + allowed - Clock::now());
    const auto read_ms = std::chrono::milliseconds(read_sec_ * 1000 + read_usec_ / 1000);
    if (left.count() <= 0 || !wait_for(fd_, POLLIN, 0, std::min(left, read_ms).count() * 1000)) {
      if (Clock::now() >= started_ + allowed) too_slow();
      return -1;
    }
    ssize_t n = 0;
    do {
      n = recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) from_socket_ += static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socket_endpoint(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socket_endpoint(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // What was read ahead of the request just answered (a pipelined next one).
  std::string leftover() const { return buffered_.substr(offset_); }

 private:
  // Answers 408 and ends the connection: the library's own answer then finds it closed.
  void too_slow() const {
    const std::string answer = gate_answer(408);
    (void)!send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool peer_still_there() const {
    if (!wait_for(fd_, POLLIN, 0, 0)) return true;
    char byte = 0;
    const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  int fd_;
  std::string buffered_;
  size_t offset_ = 0;
  time_t read_sec_, read_usec_, write_sec_, write_usec_;
  std::chrono::milliseconds body_grace_;
  size_t min_body_rate_;
  Clock::time_point started_ = Clock::now();
  size_t from_socket_ = 0;
};

}  // namespace

struct GatedServer::Connection {
  Connection(int socket, std::string address) : fd(socket), peer(std::move(address)) {}
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once `pending` holds a whole head.
  bool head_complete() {
    const size_t from = scanned > 3 ? scanned - 3 : 0;
    scanned = pending.size();
    return pending.find(kHeadEnd, from) != std::string::npos;
  }

  int fd;
  std::string peer;
  std::string pending;  // read from the socket, not yet given to the library
  size_t scanned = 0;   // bytes of `pending` searched for the end of the head
  Clock::time_point since = Clock::now();
  Clock::time_point deadline;
  bool idle = false;  // after an answer, before the next head's first byte
  bool counted = false;
  size_t served = 0;
};

// The library hands each accepted socket to the task queue as a call of
// process_and_close_socket(); that call only passes the socket to the gate, so it runs at once
// on the accepting thread. The workers are started and stopped with the listener.
class GatedServer::TaskQueueAdapter final : public httplib::TaskQueue {
 public:
  explicit TaskQueueAdapter(GatedServer& server) : server_(server) { server_.start(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { server_.shutdown(); }

 private:
  GatedServer& server_;
};

GatedServer::GatedServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [this] { return new TaskQueueAdapter(*this); };
}

GatedServer::~GatedServer() { shutdown(); }

bool GatedServer::process_and_close_socket(socket_t sock) {
  std::string peer;
  int port = 0;
  socket_endpoint(sock, true, peer, port);
  auto connection = std::make_unique<Connection>(sock, std::move(peer));
  connection->deadline = connection->since + limits_.head_deadline;
  {
    const std::lock_guard lock(mutex_);
    if (!stopping_) arriving_.push_back(std::move(connection));
  }
  wake();
  return true;
}

void GatedServer::start() {
  const std::lock_guard lock(mutex_);
  stopping_ = false;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  workers_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
  gate_ = std::thread([this] { gate_loop(); });
}

void GatedServer::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    if (!gate_.joinable()) return;
    stopping_ = true;
  }
  wake();
  gate_.join();
  // Requests under way finish; their connections then close instead of returning.
  workers_->shutdown();
  workers_.reset();
  std::vector<std::unique_ptr<Connection>> left;
  {
    const std::lock_guard lock(mutex_);
    left.swap(arriving_);
  }
  for (auto& connection : left) close_connection(std::move(connection), 0);
  ::close(wake_fd_);
  wake_fd_ = -1;
}

void GatedServer::wake() const {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void GatedServer::gate_loop() {
  std::vector<std::unique_ptr<Connection>> waiting;
  // Closes the oldest waiting connection that `matches`; false when none does.
  auto evict_oldest = [&](auto matches) {
    auto oldest = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (*it && matches(**it) && (oldest == waiting.end() || (*it)->since < (*oldest)->since))
        oldest = it;
    }
    if (oldest == waiting.end()) return false;
    const int status = (*oldest)->pending.empty() ? 0 : 503;
    close_connection(std::move(*oldest), status);
    return true;
  };
  auto dispatch = [&](std::unique_ptr<Connection> connection) {
    Connection* raw = connection.release();
    workers_->enqueue([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
  };
  auto admit = [&](std::unique_ptr<Connection> connection) {
    if (!connection->counted) {
      bool full = false;
      {
        const std::lock_guard lock(mutex_);
        full = open_per_client_[connection->peer] >= limits_.per_client;
      }
      const std::string& peer = connection->peer;
      if (full && !evict_oldest([&](const Connection& c) { return c.peer == peer; })) {
        return close_connection(std::move(connection), 503);
      }
      const std::lock_guard lock(mutex_);
      ++open_per_client_[connection->peer];
      connection->counted = true;
    }
    if (!connection->pending.empty() && connection->head_complete()) {
      return dispatch(std::move(connection));
    }
    const size_t live = static_cast<size_t>(
        std::count_if(waiting.begin(), waiting.end(), [](const auto& c) { return c != nullptr; }));
    if (live >= limits_.waiting) evict_oldest([](const Connection&) { return true; });
    waiting.push_back(std::move(connection));
  };

  std::vector<pollfd> polled;
  char buffer[16 * 1024];
  for (;;) {
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
      arrived.swap(arriving_);
    }
    for (auto& connection : arrived) admit(std::move(connection));
    std::erase(waiting, nullptr);

    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const auto& connection : waiting) {
      polled.push_back(pollfd{connection->fd, POLLIN, 0});
      next = std::min(next, connection->deadline);
    }
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    if (poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(timeout, 0))) < 0 &&
        errno != EINTR) {
      break;
    }
    if (polled[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    now = Clock::now();
    for (size_t i = 0; i < waiting.size(); ++i) {
      auto& connection = waiting[i];
      if (polled[i + 1].revents != 0) {
        const size_t room = limits_.max_head_bytes + 1 - connection->pending.size();
        const ssize_t n = recv(connection->fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          close_connection(std::move(connection), 0);
          continue;
        }
        if (n > 0) {
          connection->pending.append(buffer, static_cast<size_t>(n));
          if (connection->idle) {
            connection->idle = false;
            connection->deadline = now + limits_.head_deadline;
          }
          if (connection->head_complete()) {
            dispatch(std::move(connection));
            continue;
          }
          if (connection->pending.size() > limits_.max_head_bytes) {
            close_connection(std::move(connection), 431);
            continue;
          }
        }
      }
      if (now >= connection->deadline) {
        const int status = connection->pending.empty() ? 0 : 408;
        close_connection(std::move(connection), status);
      }
    }
    std::erase(waiting, nullptr);
  }
  for (auto& connection : waiting) close_connection(std::move(connection), 0);
}

void GatedServer::serve(std::unique_ptr<Connection> connection) {
  GateStream stream(connection->fd, std::move(connection->pending),
                    {read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                     limits_.body_grace, limits_.min_body_bytes_per_second});
  connection->pending.clear();
  connection->scanned = 0;
  const bool last = connection->served + 1 >= keep_alive_max_count_;
  bool closed = false;
  size_t held = 0;
  bool refused = false;
  // Runs once the headers are read, before any of the body.
  auto admit_body = [&](httplib::Request& req) {
    const auto length = req.get_header_value<uint64_t>("Content-Length");
    if (length == 0 || length > payload_max_length_) return;  // nothing held, or 413 later
    if (take_body_bytes(length)) {
      held = length;
      return;
    }
    refused = true;
    httplib::Response res;
    res.status = 503;
    res.set_header("Content-Type", "application/json");
    res.set_header("Retry-After", "1");
    res.body = R"({"error":"too many large requests at once; try again shortly"})";
    answer_and_end_connection(stream.socket(), req, res, {{"Cache-Control", "no-store"}});
    // The library then finds the body ended and answers nothing more.
    ::shutdown(stream.socket(), SHUT_RD);
  };
  const bool answered = process_request(stream, last, closed, admit_body);
  release_body_bytes(held);
  ++connection->served;
  if (!answered || closed || last || refused) return close_connection(std::move(connection), 0);
  connection->pending = stream.leftover();
  readmit(std::move(connection));
}

bool GatedServer::take_body_bytes(size_t bytes) {
  const size_t bound = limits_.body_bytes_in_flight != 0
                           ? limits_.body_bytes_in_flight
                           : std::max(payload_max_length_, payload_max_length_ * 2);
  const std::lock_guard lock(mutex_);
  if (bytes > bound - std::min(bound, body_bytes_in_flight_)) return false;
  body_bytes_in_flight_ += bytes;
  return true;
}

void GatedServer::release_body_bytes(size_t bytes) {
  const std::lock_guard lock(mutex_);
  body_bytes_in_flight_ -= bytes;
}

void GatedServer::readmit(std::unique_ptr<Connection> connection) {
  const auto now = Clock::now();
  connection->since = now;
  connection->idle = connection->pending.empty();
  connection->deadline = now + (connection->idle ? limits_.keep_alive : limits_.head_deadline);
  {
    const std::lock_guard lock(mutex_);
    if (!stopping_) {
      arriving_.push_back(std::move(connection));
    }
  }
  if (connection) return close_connection(std::move(connection), 0);
  wake();
}

void GatedServer::close_connection(std::unique_ptr<Connection> connection, int status) {
  if (status != 0) {
    // Unread bytes at close would reset the connection and lose the answer with it.
    char dropped[16 * 1024];
    for (int i = 0; i < 4 && recv(connection->fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0; ++i) {
    }
    const std::string answer = gate_answer(status);
    (void)!send(connection->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (connection->counted) {
    const std::lock_guard lock(mutex_);
    const auto it = open_per_client_.find(connection->peer);
    if (it != open_per_client_.end() && --it->second == 0) open_per_client_.erase(it);
  }
}

}  // namespace qnl::backend
