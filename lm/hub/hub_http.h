// The two kinds of hub request: a small JSON answer, and a file streamed to disk with resume.
// Nothing goes out but the address: no cookies, no credentials, a fixed user agent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace qnl::lm {

// What a request may use: plain http only for a hub on this machine.
struct HubTransport {
  bool allow_plain_http = false;
};

// An answer: its status, its body (JSON requests only) and the hub's checksum headers of the
// first response (before any redirect to a file store).
struct HubAnswer {
  long status = 0;
  std::string body;
  std::string etag;         // ETag, unquoted
  std::string linked_etag;  // X-Linked-Etag, unquoted (the LFS file's SHA-256)
};

// GETs `url` with its body capped at a few megabytes. A transfer failure is an http_error.
Result<HubAnswer> hub_get(const std::string& url, const HubTransport& transport);

// GETs `url` into `part`: from its current size with a Range request when it holds bytes, from
// the start when the hub answers 200. `on_size` hears the file's size as it grows. Only a 200
// or 206 body is written. A cut or stalled transfer is an http_error; the bytes stay.
Result<HubAnswer> hub_download(const std::string& url, const std::filesystem::path& part,
                               const HubTransport& transport,
                               const std::function<void(std::uint64_t)>& on_size);

// `text` percent-encoded for one path segment.
std::string escape_path_segment(const std::string& text);

}  // namespace qnl::lm
