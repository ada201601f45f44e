// Uploading documents the user picked, one request per file, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "result.h"

namespace qnl {

// Uploads each file of `paths` to the backend; blocking. Stops at the first failure.
Result<IngestReport> upload_documents(std::string_view user_id, const std::vector<std::string>& paths);

}  // namespace qnl
