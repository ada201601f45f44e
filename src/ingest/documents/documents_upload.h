// Uploading documents the user picked, one request per file, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/records.h"

namespace qnl {

// Uploads each file of `paths` in order, a folder standing for the documents in it
// (expand_document_paths), to {env.backend_url()}/v1/users/{id}/sources/upload as a
// multipart form (kind, source_id, file), all under one "documents-…" source id; blocking. Streams
// each file from disk. Stops at the first failure: read_error "path: reason" when a file cannot be
// read, http_error for a failed request, a non-2xx answer or a 2xx answer that is not JSON.
// items_ingested sums the answers' non-negative integer "raw_items_ingested". Each request
// runs within `limits`.
Result<IngestReport> upload_documents(std::string_view user_id,
                                      const std::vector<std::string>& paths,
                                      const RequestLimits& limits = {},
                                      const Environment& env = system_environment());

}  // namespace qnl
