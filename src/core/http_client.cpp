#include "core/http_client.h"

#include <arpa/inet.h>

#include <cctype>
#include <memory>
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

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool is_loopback_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  const std::unique_ptr<char, CurlTextDeleter> owned(host);
  return is_loopback_host(host);
}

void set_request_url(CURL* handle, const std::string& url) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Our own service on this machine: a proxy from http_proxy/all_proxy would see every item.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, is_loopback_url(url) ? "*" : nullptr);
}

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
