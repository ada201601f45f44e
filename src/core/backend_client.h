// The host's client of the backend service: base address, path encoding and item posts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "common/result.h"
#include "common/source_item.h"

namespace qnl {

inline constexpr std::string_view kDefaultBackendUrl = "http://127.0.0.1:8000";

// QNL_API_URL when it is set and valid UTF-8, without one trailing "/" (paths are appended
// with their own), otherwise the loopback default. Read afresh on every call.
std::string base_url();

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string encode_path_segment(std::string_view text);



// Posts all items in one request to {base}/v1/users/{id}/sources/items with a fresh client.
// Any 2xx is success; otherwise http_error "backend {status}: {body}" or the client's
// own description when no answer arrived within `limits`.
Status post_items(std::string_view user_id, const std::string& kind, const std::string& source_id,
                  std::vector<SourceItem> items, const RequestLimits& limits = {});

// Posts an already built item batch body (as item_batch_json writes it) the way post_items
// does, for sources that serialize while they read.
Status post_batch_body(std::string_view user_id, const std::string& body,
                       const RequestLimits& limits = {});

}  // namespace qnl
