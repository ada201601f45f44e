// Who may talk to the service: loopback Host names (no DNS rebinding), the application's own
// page origins for CORS, and the path segments that name users and runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runs/service_context.h"

namespace qnl::backend {

// True when `address` is a loopback literal: 127.0.0.0/8, ::1 (bracketed or not) or "localhost".
bool is_loopback_address(std::string_view address);

// True when the Host header names a loopback address or one of `policy.extra_hosts`, with
// an optional numeric port. An empty or malformed header is refused.
bool is_allowed_host(std::string_view host_header, const AccessPolicy& policy);

// True when `origin` equals one of the allowed origins (scheme and host compared without
// regard to case). "null" and the empty text are never allowed.
bool is_allowed_origin(std::string_view origin, const AccessPolicy& policy);

// Longest user id accepted.
inline constexpr size_t kMaxUserIdBytes = 128;

// True for a user id that is safe as one path segment and one directory name: 1 to
// kMaxUserIdBytes bytes of A-Z a-z 0-9 and - _ . @ + ~, not starting with a dot.
bool is_valid_user_id(std::string_view id);

// True for a run id as the service makes them: 1 to 64 bytes of A-Z a-z 0-9 and -.
bool is_valid_job_id(std::string_view id);

}  // namespace qnl::backend
