// The shared asynchronous runtime: a pool for command tasks and a pool for blocking reads.
#pragma once

// A standard header first: asio decides how it allocates from libstdc++'s feature macros, and
// every file that includes asio must decide the same way.
#include <cstddef>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "common/result.h"

namespace qnl {

class Runtime {
 public:
  // `task_threads` run command tasks and HTTP requests; `blocking_threads` run source readers.
  explicit Runtime(unsigned task_threads = 2, unsigned blocking_threads = 8);
  ~Runtime();  // waits for queued work to finish
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a runtime thread; returns at once.
  template <typename F>
  void spawn(F&& task) {
    asio::post(tasks_, std::forward<F>(task));
  }

  // Runs `work` on the blocking pool, then `then(result)` on a runtime thread. If the work
  // throws or is dropped before it runs, `then` receives internal "task join: …".
  template <typename T>
  void run_blocking(std::function<Result<T>()> work, std::function<void(Result<T>)> then) {
    auto join = std::make_shared<JoinGuard<T>>(std::move(then), this);
    asio::post(blocking_, [work = std::move(work), join]() mutable {
      Result<T> result = Error::internal("task join: task did not complete");
      try {
        result = work();
      } catch (const std::exception& e) {
        result = Error::internal(std::string("task join: task panicked: ") + e.what());
      } catch (...) {
        result = Error::internal("task join: task panicked");
      }
      join->complete(std::move(result));
    });
  }

  // Cancels HTTP requests in flight and those still to start (they answer http_error);
  // queued work still runs.
  void request_stop() { stop_.request_stop(); }

  // The token that request_stop and shutdown trigger, for the requests of commands.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Cancels requests as request_stop does and stops both pools, dropping queued work;
  // callbacks of dropped work still answer.
  void shutdown();

 private:
  // Delivers the result exactly once; if the work is destroyed unrun, reports a cancelled join.
  template <typename T>
  struct JoinGuard {
    JoinGuard(std::function<void(Result<T>)> then, Runtime* rt) : then_(std::move(then)), rt_(rt) {}
    JoinGuard(const JoinGuard&) = delete;
    JoinGuard& operator=(const JoinGuard&) = delete;
    ~JoinGuard() {
      if (then_) then_(Error::internal("task join: task was cancelled"));
    }
    void complete(Result<T> result) {
      auto then = std::move(then_);
      then_ = nullptr;
      rt_->spawn([then = std::move(then), result = std::move(result)]() mutable {
        then(std::move(result));
      });
    }
    std::function<void(Result<T>)> then_;
    Runtime* rt_;
  };

  std::stop_source stop_;
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace qnl
