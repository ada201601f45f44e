// The host's client of the backend service: base address, path encoding and item posts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"
#include "core/environment.h"
#include "core/http_client.h"

namespace qnl {

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string encode_path_segment(std::string_view text);

// Posts all items in one request to {env.backend_url()}/v1/users/{id}/sources/items with a fresh
// client. Any 2xx is success; otherwise http_error "backend {status}: {body}" or the client's own
// description when no answer arrived within `limits`.
Status post_items(std::string_view user_id, const std::string& kind, const std::string& source_id,
                  std::vector<SourceItem> items, const RequestLimits& limits = {},
                  const Environment& env = system_environment());

// Posts an already built item batch body (as item_batch_json writes it) the way post_items
// does, for sources that serialize while they read.
Status post_batch_body(std::string_view user_id, const std::string& body,
                       const RequestLimits& limits = {},
                       const Environment& env = system_environment());

}  // namespace qnl
