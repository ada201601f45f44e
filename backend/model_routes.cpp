/*
 * Registers the model's HTTP routes with one shared handler that answers 501, and supplies the run
 * pipeline with an empty set of hooks.
 */
#include "model_routes.h"

#include "http/json_reply.h"
#include "http/route_params.h"

namespace qnl::backend {
namespace {

void not_yet(const httplib::Request& req, httplib::Response& res) {
  if (!user_param(req, res)) return;
  reply_error(res, 501, "the personal model is not available in this build");
}

}  // namespace

void register_model_routes(httplib::Server& server, ServiceContext& service) {
  (void)service;
  server.Get(R"(/v1/users/([^/]+)/eval/prompts)", not_yet);
  server.Post(R"(/v1/users/([^/]+)/eval/judgments)", not_yet);
  server.Get(R"(/v1/users/([^/]+)/first-meeting/opening)", not_yet);
  server.Post(R"(/v1/users/([^/]+)/chat)", not_yet);
  server.Get(R"(/v1/models/([^/]+)/export)", not_yet);
}

PipelineHooks model_pipeline_hooks(ServiceContext& service) {
  (void)service;
  // With no train hook set, run_stages skips that stage and the run can still complete.
  return {};
}

}  // namespace qnl::backend
