/*
 * Posts batches of items to the backend as JSON and supplies the URL and text helpers this needs.
 * post_items serialises the records and passes the body to post_batch_body, which joins base_url()
 * with the encoded user id, performs one request and turns the outcome into Ok or an error.
 * status_line_text words the HTTP status for that error.
 */
#include "backend_client.h"

#include <cstdlib>

#include "http_client.h"

namespace qnl {

// Decodes one sequence at a time: the lead byte gives the number of continuation bytes and the top
// bits, and each further byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
// Truncated, overlong, surrogate and out-of-range sequences are refused; empty text is valid.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) { ++p; continue; }
    int extra;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms of ASCII, and F5 and above would exceed U+10FFFF,
    // so no range includes them.
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
    else return false;
    // `end - p` counts the lead byte too, so a full sequence needs more than `extra` bytes. This
    // must come before the loop, which would otherwise read past the end.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Two-byte sequences need no check here, because the lowest lead byte, C2, already gives at
    // least 0x80.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

// Reads the environment on every call. A value that is unset or not valid UTF-8 gives the default
// URL.
std::string base_url() {
  const char* value = std::getenv("QNL_API_URL");
  if (value == nullptr || !is_valid_utf8(value)) return std::string(kDefaultBackendUrl);
  std::string url = value;
  // Paths are appended with their own leading "/"; "http://host:8000/" must not give "//v1".
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Works on bytes, not characters: "a/é" in UTF-8 becomes "a%2F%C3%A9". Because "/" is escaped, the
// text cannot add a separator to the path.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed, and a negative value shifted right would index before the start of
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

// Returns views of string literals, so the result stays valid for the life of the program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

// A status of 404 gives "404 Not Found"; a code without a phrase, such as 599, still shows its
// number.
std::string status_line_text(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Takes the records by value so that they can be freed here; a caller that moves them in keeps no
// second copy in memory during the request.
Status post_items(std::string_view user_id, const std::string& kind, const std::string& source_id,
                  std::vector<SourceItem> items, const RequestLimits& limits) {
  std::string body = item_batch_json(kind, source_id, items);
  items = {};  // the body holds everything now; release the records before sending
  return post_batch_body(user_id, body, limits);
}

Status post_batch_body(std::string_view user_id, const std::string& body, const RequestLimits& limits) {
  const std::string url = base_url() + "/v1/users/" + encode_path_segment(user_id) + "/sources/items";

  CurlEasy handle = new_curl_handle();
  if (!handle) return CommandError::http_error("could not create an HTTP client");
  CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // A large body would otherwise wait for "100 Continue" from servers that never send it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps this pointer without copying the data, so `body` must stay alive and unchanged
  // until perform returns.
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.data());
  // The explicit length stops libcurl from measuring the body with strlen. The cast matters
  // because curl_easy_setopt is variadic and reads exactly a curl_off_t for this option.
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  auto response = perform(handle.get(), limits);
  // A failure of the transfer itself is passed on as it is; the HTTP error below is for answers
  // that did arrive.
  if (!response) return std::move(response).error();
  if (response->status >= 200 && response->status <= 299) return Ok{};
  return CommandError::http_error("backend " + status_line_text(response->status) + ": " +
                                  response->body);
}

}  // namespace qnl
