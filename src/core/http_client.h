// Thin RAII layer over libcurl easy handles shared by the backend client and uploads.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"

namespace qnl {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A new easy handle with the host's defaults (no reuse); null only when libcurl is out of
// memory. Time bounds are set per request by perform.
CurlEasy new_curl_handle();

// Whether `url` names this machine (localhost, 127.0.0.0/8, ::1): such a backend is never
// reached through a proxy, whatever the environment says.
bool is_loopback_url(const std::string& url);

// Sets the request's address. A loopback address bypasses every proxy; any other keeps the
// user's proxy settings.
void set_request_url(CURL* handle, const std::string& url);

// What ends a request early. Bodies may be hundreds of MB, so stalls are bounded, never the
// total time.
struct RequestLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);  // to establish the connection
  std::chrono::seconds stall = std::chrono::seconds(120);        // with no byte moving either way
  std::stop_token stop;  // a stop request cancels the transfer within about a second
};

// The answer to one request.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs the request set up on `handle` within `limits`, collecting the body. A transfer
// failure is an http_error carrying libcurl's description (a stall or cancellation says so).
Result<HttpResponse> perform(CURL* handle, const RequestLimits& limits = {});

}  // namespace qnl
