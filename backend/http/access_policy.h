// Who may talk to the service: loopback Host names (no DNS rebinding), the application's own
// page origins for CORS, and the path segments that name users and runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qnl::backend {

// The window's scheme origin and the default origins of `qnl-desktop serve`.
inline const std::vector<std::string> kDefaultAllowedOrigins = {
    "qnl://localhost", "http://127.0.0.1:8080", "http://localhost:8080"};

struct AccessPolicy {
  std::vector<std::string> allowed_origins = kDefaultAllowedOrigins;
  // Host names accepted besides the loopback ones (only when serving beyond loopback).
  std::vector<std::string> extra_hosts;
};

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
