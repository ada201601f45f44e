// Where the personal model plugs into the service: its routes (eval prompts and judgments,
// the first-meeting opening line, chat, export) and the run's "train" stage.
#pragma once

#include <httplib.h>

#include "runs/run_pipeline.h"
#include "service_context.h"

namespace qnl::backend {

// GET  /v1/users/{id}/eval/prompts
// POST /v1/users/{id}/eval/judgments
// GET  /v1/users/{id}/first-meeting/opening
// POST /v1/users/{id}/chat
// GET  /v1/models/{id}/export
// Each answers 501 with a JSON error until the model is wired in here.
void register_model_routes(httplib::Server& server, ServiceContext& service);

// The pipeline stages the model provides; without a trainer a run ends after curation.
PipelineHooks model_pipeline_hooks(ServiceContext& service);

}  // namespace qnl::backend
