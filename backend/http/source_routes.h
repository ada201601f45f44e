// The routes that receive and count the user's writing: item batches, document uploads, status.
#pragma once

#include <httplib.h>

#include <functional>

#include "runs/service_context.h"

namespace qnl::backend {

// The user's current model for the status ({"engine", "base_model"?, "trained_at", "job_id"}),
// or null when there is none.
using ModelSummary = std::function<nlohmann::ordered_json(const std::string& user)>;

// POST /v1/users/{id}/sources/items, POST /v1/users/{id}/sources/upload, GET /v1/users/{id}/status
// (its "model" from `model_summary`, null when that is empty).
void register_source_routes(httplib::Server& server, ServiceContext& service,
                            ModelSummary model_summary = {});

// The items of one uploaded file: one per paragraph, source id the file name (so a paragraph
// uploaded again is a duplicate wherever it moved in the file), subject the file name
// without its extension, metadata {"filename"}.
std::vector<SourceItem> upload_items(const std::string& filename,
                                     const std::vector<std::string>& paragraphs);

}  // namespace qnl::backend
