#include "core/http_client.h"

#include <mutex>

namespace qnl {
namespace {

constexpr const char* kCancelled = "request cancelled: the host is shutting down";

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Asked about once a second even while nothing moves, so a stop request is seen promptly.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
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

Result<HttpResponse> perform(CURL* handle, const RequestLimits& limits) {
  if (limits.stop.stop_requested()) return Error::http_error(kCancelled);
  HttpResponse response;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // Less than one byte a second for the whole stall period, in either direction, ends it.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_stop);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &limits.stop);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
  if (code == CURLE_ABORTED_BY_CALLBACK && limits.stop.stop_requested()) {
    return Error::http_error(kCancelled);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error::http_error("no answer from the backend: " +
                             std::string(detail[0] ? detail : curl_easy_strerror(code)));
  }
  if (code != CURLE_OK) {
    return Error::http_error(detail[0] ? detail : curl_easy_strerror(code));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qnl
