// The routes that start runs and stream their events.
#pragma once

#include <httplib.h>

#include <chrono>

#include "runs/run_manager.h"
#include "runs/service_context.h"

namespace qnl::backend {

// How often an idle event stream sends a keep-alive comment.
inline constexpr std::chrono::seconds kStreamKeepAlive{15};

// Each open event stream holds a worker thread; these bounds leave the rest for other
// requests. Streams over either bound get 503.
inline constexpr size_t kMaxStreamsPerUser = 8;
inline constexpr size_t kMaxStreams = 32;

// POST /v1/users/{id}/runs, POST /v1/users/{id}/runs/{job}/stop (202, 404 unknown, 409 ended)
// and GET /v1/users/{id}/runs/{job}/events.
void register_run_routes(httplib::Server& server, ServiceContext& service, RunManager& runs);

}  // namespace qnl::backend
