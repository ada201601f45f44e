#include "http_client.h"

#include <mutex>

namespace qnl {
namespace {

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

CurlEasy new_curl_handle() {
  static std::once_flag once;  // curl_global_init is not thread-safe on older libcurl
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlEasy handle(curl_easy_init());
  if (handle) {
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    // Send the path as built: squashing "." and ".." segments of an id would move the
    // request to another endpoint.
    curl_easy_setopt(handle.get(), CURLOPT_PATH_AS_IS, 1L);
  }
  return handle;
}

Result<HttpResponse> perform(CURL* handle) {
  HttpResponse response;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    return CommandError::http_error(detail[0] ? detail : curl_easy_strerror(code));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qnl
