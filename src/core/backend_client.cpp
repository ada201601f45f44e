#include "core/backend_client.h"

#include "common/http_status.h"
#include "common/unicode_text.h"
#include "core/http_client.h"

namespace qnl {

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, because a byte such as 0xC3 can be negative as a plain char and would then index
    // kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F and becomes %2F, so it cannot split the segment in two.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Status post_items(std::string_view user_id, const std::string& kind, const std::string& source_id,
                  std::vector<SourceItem> items, const RequestLimits& limits,
                  const Environment& env) {
  std::string body = item_batch_json(kind, source_id, items);
  items = {};  // the body holds everything now; release the records before sending
  return post_batch_body(user_id, body, limits, env);
}

Status post_batch_body(std::string_view user_id, const std::string& body,
                       const RequestLimits& limits, const Environment& env) {
  const std::string url =
      env.backend_url() + "/v1/users/" + encode_path_segment(user_id) + "/sources/items";

  CurlEasy handle = new_curl_handle();
  if (!handle) return Error::http_error("could not create an HTTP client");
  CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // A large body would otherwise wait for "100 Continue" from servers that never send it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  set_request_url(handle.get(), url);
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  auto response = perform(handle.get(), limits);
  if (!response) return std::move(response).error();
  if (response->status >= 200 && response->status <= 299) return Ok{};
  return Error::http_error("backend " + status_line_text(response->status) + ": " + response->body);
}

}  // namespace qnl
