#include "http/backend_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <new>

#include "common/http_status.h"
#include "http/access_policy.h"
#include "http/chat_routes.h"
#include "http/connection_cut.h"
#include "http/delete_routes.h"
#include "http/json_reply.h"
#include "http/model_routes.h"
#include "http/run_routes.h"
#include "http/source_routes.h"

namespace qnl::backend {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* kAllowedMethods = "GET, POST, DELETE, OPTIONS";
constexpr const char* kAllowedHeaders = "Content-Type, Last-Event-ID";

// Headers on every answer.
const httplib::Headers& default_headers() {
  static const httplib::Headers headers = {{"Cache-Control", "no-store"},
                                           {"X-Content-Type-Options", "nosniff"},
                                           {"Accept-Ranges", "none"}};
  return headers;
}

// Checks Host and Origin; on refusal fills `res` and returns the status, else 0. Allowed
// origins get their CORS headers here so that every answer carries them, errors included.
int check_request(const httplib::Request& req, httplib::Response& res, const AccessPolicy& policy) {
  if (!is_allowed_host(req.get_header_value("Host"), policy)) {
    reply_error(
        res, 403,
        "host not allowed: this service answers only requests addressed to the loopback host");
    return 403;
  }
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (!is_allowed_origin(origin, policy)) {
      reply_error(res, 403, "origin not allowed");
      return 403;
    }
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  return 0;
}

// The announced body length; nullopt when absent or not a number.
std::optional<uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Listening sockets may take over a port left in TIME_WAIT, never share a live one: two
// services on one port would split the requests between them.
void listen_socket_options(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// errno of binding a fresh socket to host:port the way the listener does; 0 when it binds.
int bind_error(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return EADDRNOTAVAIL;
  }
  int error = 0;
  const int sock = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (sock < 0) {
    error = errno;
  } else {
    listen_socket_options(sock);
    if (::bind(sock, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    ::close(sock);
  }
  freeaddrinfo(found);
  return error;
}

// The identity the host checks before it sends anything: which program answers on the port.
void register_identity_route(httplib::Server& server) {
  server.Get("/v1/service", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"service", "qnl-backend"}, {"version", QNL_BACKEND_VERSION}});
  });
}

}  // namespace

BackendServer::BackendServer(std::unique_ptr<ServiceContext> context, PipelineHooks hooks)
    : context_(std::move(context)),
      runs_(std::make_unique<RunManager>(*context_, std::move(hooks))) {}

BackendServer::~BackendServer() { stop(); }

Result<std::unique_ptr<BackendServer>> BackendServer::create(ServiceOptions options) {
  // The hooks need the context, so they are made once it exists.
  return create(std::move(options), PipelineHooks{});
}

Result<std::unique_ptr<BackendServer>> BackendServer::create(ServiceOptions options,
                                                             PipelineHooks hooks) {
  if (!options.allow_remote && !is_loopback_address(options.host)) {
    return Error::internal("refusing to listen on " + options.host +
                           ": not a loopback address (pass --allow-remote to allow it)");
  }
  auto context = open_service_context(std::move(options));
  if (!context) return std::move(context).error();
  auto interrupted = fail_interrupted_runs(**context);
  if (!interrupted) return std::move(interrupted).error();
  if (*interrupted > 0) {
    std::cerr << "qnl-backend: marked " << *interrupted << " interrupted run(s) failed\n";
  }
  auto models = open_personal_models(**context);
  if (!models) return std::move(models).error();
  if (!hooks.train) hooks = model_pipeline_hooks(*models);
  std::unique_ptr<BackendServer> server(
      new BackendServer(std::move(context).value(), std::move(hooks)));
  server->install_guards();
  register_identity_route(server->server_);
  register_source_routes(
      server->server_, *server->context_,
      [models = *models](const std::string& user) { return model_summary(*models, user); });
  register_chat_routes(
      server->server_, *server->context_,
      [models = *models](const std::string& user) { load_model_of(*models, user); });
  register_run_routes(server->server_, *server->context_, *server->runs_);
  register_delete_routes(server->server_, *server->context_, *server->runs_, *models);
  if (auto finished = finish_pending_deletions(*server->context_, *server->runs_, *models);
      !finished) {
    return std::move(finished).error();
  }
  register_model_routes(server->server_, std::move(models).value());
  return server;
}

void BackendServer::install_guards() {
  const ServiceOptions& options = context_->options;
  server_.set_payload_max_length(options.max_body_bytes);
  server_.set_socket_options(listen_socket_options);
  // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(1000);
  // Per receive of a body; the head has its own deadline in the gate.
  server_.set_read_timeout(30);
  server_.set_default_headers(default_headers());

  // A body announced over the bound is answered 413 before any of it is read (instead of the
  // interim 100 when the client asked for one), and the connection closes after the answer.
  server_.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        return refuse_oversized(req, res) ? 413 : 100;
      });
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (check_request(req, res, context_->options.access) != 0) {
      res.set_header("Connection", "close");
      answer_and_end_connection(req, res, default_headers());
      return HandlerResponse::Handled;
    }
    // No answer of this service is served in parts: a Range header is ignored and the whole
    // answer goes out with 200, so no range can reach past what an answer holds. The library
    // has parsed the ranges into the request (ours, not shared) before this point.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.set_header("Allow", kAllowedMethods);
      if (req.has_header("Origin")) {
        res.set_header("Access-Control-Allow-Methods", kAllowedMethods);
        res.set_header("Access-Control-Allow-Headers", kAllowedHeaders);
        res.set_header("Access-Control-Max-Age", "600");
        if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
          res.set_header("Access-Control-Allow-Private-Network", "true");
        }
      }
      return HandlerResponse::Handled;
    }
    if (req.has_header("Transfer-Encoding")) {
      // Any coding (chunked in whatever case) would bypass the size bound; every client of this
      // service sends a length.
      reply_error(res, 411, "request body needs a Content-Length");
      answer_and_end_connection(req, res, default_headers());
      return HandlerResponse::Handled;
    }
    if (refuse_oversized(req, res)) return HandlerResponse::Handled;
    return HandlerResponse::Unhandled;
  });

  server_.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return HandlerResponse::Unhandled;
        switch (res.status) {
          case 404: reply_error(res, 404, "no such endpoint"); break;
          case 413:
            reply_error(res, 413,
                        "request body larger than " +
                            std::to_string(context_->options.max_body_bytes) + " bytes");
            break;
          default: {
            // "400 Bad Request" without its number.
            const std::string line = status_line_text(res.status);
            reply_error(res, res.status, line.substr(line.find(' ') + 1));
            break;
          }
        }
        return HandlerResponse::Handled;
      }));

  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& error) {
        std::string what = "unexpected error";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
          // Short of memory now, not broken: the same request may pass in a moment.
          std::cerr << "qnl-backend: out of memory answering a request\n";
          res.set_header("Retry-After", "5");
          reply_error(res, 503, "out of memory; try again shortly");
          return;
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
        }
        std::cerr << "qnl-backend: " << what << '\n';
        reply_error(res, 500, "internal error");
      });
}

bool BackendServer::refuse_oversized(const httplib::Request& req, httplib::Response& res) const {
  const size_t bound = context_->options.max_body_bytes;
  const auto length = content_length(req);
  if (!length || *length <= bound) return false;
  reply_error(res, 413, "request body larger than " + std::to_string(bound) + " bytes");
  answer_and_end_connection(req, res, default_headers());
  return true;
}

Result<int> BackendServer::bind() {
  const auto& options = context_->options;
  int port = options.port;
  if (port == 0) {
    port = server_.bind_to_any_port(options.host);
    if (port <= 0) return Error::internal("cannot listen on " + options.host + ": no free port");
  } else if (!server_.bind_to_port(options.host, port)) {
    const int error = bind_error(options.host, port);
    if (error == EADDRINUSE) return Error::internal("port " + std::to_string(port) + " is in use");
    return Error::internal("cannot listen on " + options.host + ":" + std::to_string(port) +
                           (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  return port;
}

void BackendServer::serve() { server_.listen_after_bind(); }

void BackendServer::stop() {
  if (stopped_.exchange(true)) return;
  // Runs record their end first; the streams then send it and close.
  runs_->shutdown();
  context_->events->shutdown();
  server_.stop();
}

}  // namespace qnl::backend
