// A backend stand-in for ingest benchmarks: accepts every POST on loopback, counts the body
// bytes, throws them away and answers "{}".
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace qnl::bench {

// Serves from a thread of its own for as long as the object lives. The constructor returns only
// once the server is running, so url() can be used at once, and the destructor stops it before
// joining the thread. The byte count is atomic because handlers add to it while the owner reads
// it.
class ItemSink {
 public:
  ItemSink() {
    server_.set_payload_max_length(std::numeric_limits<size_t>::max());
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res,
                              const httplib::ContentReader& read) {
      // Takes the body in pieces, so even a huge one is never held whole.
      read([this](const char*, size_t length) {
        received_ += length;
        return true;
      });
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ItemSink() {
    server_.stop();
    thread_.join();
  }
  ItemSink(const ItemSink&) = delete;
  ItemSink& operator=(const ItemSink&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t received() const { return received_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
};

}  // namespace qnl::bench
