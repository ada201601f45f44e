/*
 * Makes the HTTP requests to the hub with libcurl: hub_get collects a short answer in memory,
 * hub_download appends to a part file. Both set up an Exchange, pass it to the callbacks as their
 * user pointer, and read the outcome from it after perform returns. In a download the headers
 * arrive before the body, and the first piece of the body decides whether the part is continued,
 * restarted or left alone. HTTP error statuses are returned in the answer; an Error means that the
 * exchange itself or the local file failed.
 */
#include "hub/hub_http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "common/unique_fd.h"

namespace qnl::lm {
namespace {

// 16 MiB, or 16777216 bytes: a bound on what collect_body holds in memory.
constexpr std::size_t kMaxJsonBody = std::size_t{16} << 20;
constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 120;  // no byte for this long ends the transfer
constexpr char kUserAgent[] = "quenloft-lm";

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

// What one request shares with its callbacks. It is declared before the curl handle in both
// callers, so it outlives the handle that points to it.
struct Exchange {
  HubAnswer answer;
  int responses = 0;  // status lines seen: headers after the first are the file store's
  std::string content_range;
  // Downloads only.
  int fd = -1;
  std::uint64_t offset = 0;  // bytes in the file when the request went out
  std::uint64_t size = 0;    // bytes in the file now
  bool started = false;
  bool refused = false;  // a 206 for another range than asked
  bool write_failed = false;
  CURL* handle = nullptr;
  const std::function<void(std::uint64_t)>* on_size = nullptr;
};

// Reduces an etag value to its bare text: ` W/"abc"` with its line end becomes abc. A value
// without quotes, such as a content-range, only loses the outer white space.
std::string unquote(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.remove_suffix(1);
  }
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
    value.remove_prefix(1);
  }
  if (value.substr(0, 2) == "W/") value.remove_prefix(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// libcurl passes one header line per call and aborts the transfer if the return value differs from
// the length it gave.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") ++exchange.responses;
  const auto colon = line.find(':');
  // Status lines and the blank line after the headers have no colon and end here.
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, and HTTP/2 sends them in lower case.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string value = unquote(line.substr(colon + 1));
  // After a redirect the later responses carry etags of their own, which must not replace the
  // hub's.
  if (exchange.responses == 1 && name == "etag") exchange.answer.etag = value;
  if (exchange.responses == 1 && name == "x-linked-etag") exchange.answer.linked_etag = value;
  // Taken from whichever response sent it last, since the body belongs to the end of the redirect
  // chain.
  if (name == "content-range") exchange.content_range = value;
  return size * count;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto& body = static_cast<Exchange*>(user)->answer.body;
  // A return of 0 for a non-empty piece makes libcurl report a write error, which perform turns
  // into an http_error.
  if (body.size() + size * count > kMaxJsonBody) return 0;  // ends the transfer
  body.append(data, size * count);
  return size * count;
}

bool write_all(int fd, const char* data, std::size_t length) {
  // write may take fewer bytes than offered, so the loop goes on from where it stopped.
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

size_t write_file(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!exchange.started) {
    exchange.started = true;
    // Asked for here, at the first piece, because the status decides what may happen to the file
    // before a byte is written.
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &exchange.answer.status);
    if (exchange.answer.status == 206) {
      // Only the bytes we asked for may be appended.
      const std::string expected = "bytes " + std::to_string(exchange.offset) + "-";
      // With 1000 bytes in the part, the header must begin with "bytes 1000-". Appending another
      // range would leave a gap or an overlap in the file.
      if (exchange.content_range.rfind(expected, 0) != 0) {
        exchange.refused = true;
        return 0;
      }
    } else if (exchange.answer.status == 200) {
      // Status 200 means the whole file is coming, even if a range was asked for. Without the cut
      // and the seek, a part of 300 bytes would get the full file appended to it.
      if (::ftruncate(exchange.fd, 0) != 0 || ::lseek(exchange.fd, 0, SEEK_SET) != 0) {
        exchange.write_failed = true;
        return 0;
      }
      exchange.size = 0;
    }
  }
  // The body of an error page is taken but not stored. Returning its length lets the transfer end
  // normally, so the caller sees the status and the part keeps its bytes.
  if (exchange.answer.status != 200 && exchange.answer.status != 206) return length;  // dropped
  if (!write_all(exchange.fd, data, length)) {
    exchange.write_failed = true;
    return 0;
  }
  exchange.size += length;
  if (*exchange.on_size) (*exchange.on_size)(exchange.size);
  return length;
}

CurlHandle new_handle(const std::string& url, const HubTransport& transport, Exchange& exchange) {
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  const char* protocols = transport.allow_plain_http ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // The limit applies to redirects as well, so an https request can't be led on to plain http
  // unless the transport allows it.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  // Keeps logins from a user's .netrc out of these requests.
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // There is no limit on the total time, so a large file on a slow line may run for hours as long
  // as bytes keep coming.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  // write_file needs the handle to ask for the status.
  exchange.handle = h;
  return handle;
}

Status perform(CURL* handle, const std::string& url) {
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  const CURLcode code = curl_easy_perform(handle);
  // The buffer is on this function's stack and the handle lives longer, so the pointer has to be
  // taken back before returning.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    return Error::http_error(url + ": " + (detail[0] != '\0' ? detail : curl_easy_strerror(code)));
  }
  return Ok{};
}

}  // namespace

Result<HubAnswer> hub_get(const std::string& url, const HubTransport& transport) {
  Exchange exchange;
  auto handle = new_handle(url, transport, exchange);
  if (!handle) return Error::internal("libcurl: out of memory");
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &exchange);
  auto status = perform(handle.get(), url);
  if (!status) return std::move(status).error();
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &exchange.answer.status);
  return std::move(exchange.answer);
}

Result<HubAnswer> hub_download(const std::string& url, const std::filesystem::path& part,
                               const HubTransport& transport,
                               const std::function<void(std::uint64_t)>& on_size) {
  // Opened without O_TRUNC to keep the bytes of an earlier attempt. The seek to the end gives
  // their count and also places the next write after them.
  const UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error::read_error(part.string() + ": cannot write");
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return Error::read_error(part.string() + ": cannot write");
  Exchange exchange;
  exchange.fd = fd.get();
  exchange.offset = exchange.size = static_cast<std::uint64_t>(end);
  exchange.on_size = &on_size;
  auto handle = new_handle(url, transport, exchange);
  if (!handle) return Error::internal("libcurl: out of memory");
  const std::string range = std::to_string(exchange.offset) + "-";
  // A part of 1000 bytes asks for "1000-", from byte 1000 to the end. An empty part sends no range
  // and expects a plain 200.
  if (exchange.offset > 0) curl_easy_setopt(handle.get(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &exchange);
  auto status = perform(handle.get(), url);
  // The two flags are tested before status, because a callback that stops the transfer shows up
  // there only as a general curl error. The kinds matter to fetch_file: it tries an http_error
  // again but not a read_error.
  if (exchange.write_failed) return Error::read_error(part.string() + ": write failed");
  if (exchange.refused) return Error::http_error(url + ": the hub sent another range than asked");
  if (!status) return std::move(status).error();
  if (!exchange.started) {
    // No body came: an empty file, or an answer that was not one.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &exchange.answer.status);
    // A 200 without a body is an empty file, so old bytes must go. Other answers, such as a 416
    // without a body, leave the part as it was.
    if (exchange.answer.status == 200 && ::ftruncate(fd.get(), 0) != 0) {
      return Error::read_error(part.string() + ": write failed");
    }
  }
  // The data is forced to disk before the caller can rename the part, so a crash does not leave a
  // final name over lost bytes.
  if (::fsync(fd.get()) != 0) return Error::read_error(part.string() + ": write failed");
  return std::move(exchange.answer);
}

// Percent-encodes what is not unreserved in a URL, byte by byte. A slash is 47, giving digits 2
// and 15, so it becomes "%2F" and no longer separates segments.
std::string escape_path_segment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace qnl::lm
