// Thin RAII layer over libcurl easy handles shared by the backend client and uploads.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "result.h"

namespace qnl {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A new easy handle with the host's defaults (no time limits, no reuse); null only when
// libcurl is out of memory.
CurlEasy new_curl_handle();

// The answer to one request.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs the request set up on `handle`, collecting the body. A transfer failure is an
// http_error carrying libcurl's description.
Result<HttpResponse> perform(CURL* handle);

}  // namespace qnl
