// The HTTP server's connection handling: a connection reaches a worker thread only once its
// whole request head has arrived, within a deadline, and one client (peer address) holds a
// bounded number of connections. Slow or silent clients cost a socket, never a worker. The
// bodies of the requests under way are bounded together.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnl::backend {

struct ConnectionLimits {
  size_t workers = 64;  // threads answering requests; each open event stream holds one
  // Time from a connection's start (or its first byte after an answer) to the end of its head.
  std::chrono::milliseconds head_deadline{10000};
  // How long a connection may stay silent after an answer before it is closed.
  std::chrono::milliseconds keep_alive{5000};
  size_t max_head_bytes = size_t{64} << 10;  // request line and headers together
  // A body must keep coming: past the grace from the request's start, at least this many
  // bytes per second on average; else the answer is 408 and the connection closes.
  std::chrono::milliseconds body_grace{10000};
  size_t min_body_bytes_per_second = size_t{64} << 10;
  // Open connections of one peer address. Over it the client's oldest connection still
  // waiting for its head is closed; when none waits, the new one is refused with 503.
  size_t per_client = 48;
  size_t waiting = 512;  // connections waiting for a head, all clients together
  // Bytes of bodies announced by the requests being read or answered, all together: the
  // memory they take. A request that would pass it is refused with 503 and Retry-After.
  // 0: twice the largest body allowed.
  size_t body_bytes_in_flight = 0;
};

// An httplib server whose accepted sockets go through the gate above. It sets its own
// `new_task_queue`; callers leave that alone.
class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(ConnectionLimits limits = {});
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  // Changes the bounds; only before listening.
  void set_limits(const ConnectionLimits& limits) { limits_ = limits; }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Connection;
  class TaskQueueAdapter;

  // Runs on the accepting thread: hands the socket to the gate and returns.
  bool process_and_close_socket(socket_t sock) override;

  void start();
  void shutdown();
  void gate_loop();
  // One request on a worker; the connection then goes back to the gate or is closed.
  void serve(std::unique_ptr<Connection> connection);
  void readmit(std::unique_ptr<Connection> connection);
  void close_connection(std::unique_ptr<Connection> connection, int status);
  void wake() const;
  // Counts `bytes` of bodies in flight; false when that would pass the bound.
  bool take_body_bytes(size_t bytes);
  void release_body_bytes(size_t bytes);

  ConnectionLimits limits_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::thread gate_;
  int wake_fd_ = -1;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> arriving_;  // new or answered, for the gate thread
  std::map<std::string, size_t> open_per_client_;      // every open connection, by peer address
  size_t body_bytes_in_flight_ = 0;
};

}  // namespace qnl::backend
