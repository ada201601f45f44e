#include "shell/serve/asset_http.h"

#include <memory>
#include <string>

#include "assets/asset_server.h"
#include "core/error_text.h"
#include "shell/serve/http_negotiation.h"

namespace qnl {
namespace {

// A browser keeps a handful of connections per page open; idle ones hold a worker each.
constexpr std::size_t kWorkerThreads = 32;
constexpr std::size_t kRequestsPerConnection = 1000;

std::string media_type_header(std::string_view content_type) {
  std::string value(content_type);
  if (content_type.starts_with("text/")) value += "; charset=utf-8";
  return value;
}

// Streams `bytes` (kept alive by `owner`) as a body of known length. Sized providers are
// never re-encoded by the server library, which keeps stored Brotli bytes intact.
template <typename Owner>
void send_bytes(httplib::Response& res, std::string_view bytes, const std::string& content_type,
                Owner owner) {
  res.set_content_provider(
      bytes.size(), content_type,
      [bytes, owner](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        (void)owner;
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        return sink.write(bytes.data() + offset, length);
      });
}

void answer(const AssetTable& table, const httplib::Request& req, httplib::Response& res) {
  // Ranges are not offered: the server library would cut every answer, the stored Brotli
  // bytes included, to the asked range without holding it to the body's length. The request
  // object is the library's own mutable one, handed to handlers as const.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "none");
  const AssetResponse asset = serve_asset(table, req.method, req.target);
  if (asset.status != 200) {
    res.status = asset.status;
    res.set_content("Not found\n", "text/plain; charset=utf-8");
    return;
  }
  const bool brotli = accepts_brotli(req.get_header_value("Accept-Encoding"));
  const std::string etag = brotli ? brotli_etag(asset.etag) : std::string(asset.etag);
  res.set_header("ETag", etag);
  res.set_header("Cache-Control", std::string(cache_control_for(asset.key)));
  res.set_header("Vary", "Accept-Encoding");
  res.set_header("X-Content-Type-Options", "nosniff");
  const bool head = req.method == "HEAD";
  if ((head || req.method == "GET") && etag_matches(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  const std::string content_type = media_type_header(asset.content_type);
  res.status = 200;
  if (brotli) {
    res.set_header("Content-Encoding", "br");
    send_bytes(res, asset.brotli, content_type, nullptr);
    return;
  }
  if (head) {
    // Only the length is sent; the bytes are never asked for.
    res.set_content_provider(asset.size, content_type,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  auto body = asset.body();
  if (!body) {
    res.status = 500;
    res.set_content(describe(body.error()) + "\n", "text/plain; charset=utf-8");
    return;
  }
  if (body->empty()) {
    res.set_content(std::string(), content_type);
    return;
  }
  auto owned = std::make_shared<const std::string>(std::move(*body));
  send_bytes(res, *owned, content_type, owned);
}

bool carries_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

bool has_method_route(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
         method == "PATCH" || method == "DELETE" || method == "OPTIONS";
}

}  // namespace

void install_asset_routes(httplib::Server& server, const AssetTable& table) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_payload_max_length(kMaxRequestBody);
  server.set_tcp_nodelay(true);
  const auto handler = [&table](const httplib::Request& req, httplib::Response& res) {
    answer(table, req, res);
  };
  // Requests with a body go through the method routes, which read the body first so that
  // the connection stays usable; the rest are answered before routing. Methods without a
  // route are answered here too, closing the connection in case a body is left unread.
  server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    const bool routed = has_method_route(req.method);
    if (routed && carries_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    handler(req, res);
    if (!routed) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);
}

}  // namespace qnl
