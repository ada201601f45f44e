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
void register_delete_routes(httplib::Server& server, ServiceContext& service, RunManager& runs,
                            std::shared_ptr<PersonalModels> models);

}  // namespace qnl::backend
