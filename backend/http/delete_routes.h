// Deleting what the user asked to forget: one source kind, one run, or everything of the
// user. Each answers the counts it removed and writes an audit line of counts and ids; a
// deletion that touched the current model removes it and retrains on what remains.
#pragma once

#include <httplib.h>

#include <memory>

#include "http/model_routes.h"
#include "runs/run_manager.h"
#include "runs/service_context.h"

namespace qnl::backend {

// DELETE /v1/users/{id}/sources/{kind}   items of that kind and the runs that read them
// DELETE /v1/users/{id}/runs/{job}       a finished run (409 while it is running)
// DELETE /v1/users/{id}                  everything of the user
// Each deletion is recorded in the database before it starts and marked done at its end.
void register_delete_routes(httplib::Server& server, ServiceContext& service, RunManager& runs,
                            std::shared_ptr<PersonalModels> models);

// At start-up, before serving: finishes every deletion a killed process left recorded (its
// erase, the model, the retrain on what remains), and removes eval prompts whose run is gone.
Status finish_pending_deletions(ServiceContext& service, RunManager& runs,
                                std::shared_ptr<PersonalModels> models);

}  // namespace qnl::backend
