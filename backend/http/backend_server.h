// The HTTP service: security checks on every request, CORS for the application's pages,
// the routes, and an orderly stop.
#pragma once

#include <httplib.h>

#include <memory>

#include "http/connection_gate.h"
#include "runs/run_manager.h"
#include "runs/service_context.h"

namespace qnl::backend {

class BackendServer {
 public:
  // Opens the data directory and database, ends runs a previous process left running, and
  // registers every route. Refuses a non-loopback --host unless remote access was allowed.
  static Result<std::unique_ptr<BackendServer>> create(ServiceOptions options, PipelineHooks hooks);
  static Result<std::unique_ptr<BackendServer>> create(ServiceOptions options);

  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // Changes the bounds on connections (workers, head deadline, per client); before serve().
  void set_connection_limits(const ConnectionLimits& limits) { server_.set_limits(limits); }

  // Binds the configured address (port 0 picks a free one); returns the port.
  Result<int> bind();
  // Answers requests until stop(); call after bind().
  void serve();
  // True once serve() accepts connections (until stop()).
  bool serving() const { return server_.is_running(); }
  // Cancels runs (they end as failed and record it), ends event streams once they have sent
  // that end, and stops the listener. Safe to call from any thread, more than once.
  void stop();

  ServiceContext& context() { return *context_; }
  // The runs going and their workers.
  RunManager& runs() { return *runs_; }

 private:
  BackendServer(std::unique_ptr<ServiceContext> context, PipelineHooks hooks);
  void install_guards();
  // Answers 413 and ends the connection when the announced body is over the bound.
  bool refuse_oversized(const httplib::Request& req, httplib::Response& res) const;

  std::unique_ptr<ServiceContext> context_;
  std::unique_ptr<RunManager> runs_;
  GatedServer server_;
  std::atomic<bool> stopped_{false};
};

}  // namespace qnl::backend
