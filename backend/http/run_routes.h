// The routes that start runs and stream their events.
#pragma once

#include <httplib.h>

#include <chrono>

#include "runs/run_manager.h"
#include "service_context.h"

namespace qnl::backend {

// How often an idle event stream sends a keep-alive comment.
inline constexpr std::chrono::seconds kStreamKeepAlive{15};

// POST /v1/users/{id}/runs and GET /v1/users/{id}/runs/{job}/events.
void register_run_routes(httplib::Server& server, ServiceContext& service, RunManager& runs);

}  // namespace qnl::backend
