#include "http/chat_routes.h"

#include "http/json_reply.h"
#include "http/route_params.h"
#include "runs/chat_history.h"

namespace qnl::backend {
namespace {

void get_history(const httplib::Request& req, httplib::Response& res, ServiceContext& service) {
  const auto user = user_param(req, res);
  if (!user) return;
  auto history = chat_history_json(service, *user);
  if (!history) return reply_internal(res, history.error());
  reply_json(res, 200, *history);
}

}  // namespace

void register_chat_routes(httplib::Server& server, ServiceContext& service,
                          std::function<void(const std::string& user)> on_open) {
  server.Get(R"(/v1/users/([^/]+)/chat/history)",
             [&service, on_open = std::move(on_open)](const httplib::Request& req,
                                                      httplib::Response& res) {
               if (on_open) {
                 if (const auto user = user_param(req, res)) on_open(*user);
               }
               get_history(req, res, service);
             });
}

void keep_streamed_reply(httplib::Response& res, std::shared_ptr<ChatTurn> turn) {
  // The chat route's provider stays as it is and writes through a sink that shows the turn
  // every byte that reached the peer. httplib has no hook for what a provider wrote; its
  // response keeps the provider and the releaser as plain members, which are wrapped here.
  res.content_provider_ = [inner = std::move(res.content_provider_), turn](
                              size_t offset, size_t length, httplib::DataSink& sink) {
    httplib::DataSink tap;
    tap.write = [&sink, &turn](const char* data, size_t size) {
      if (!sink.write(data, size)) return false;
      turn->feed(std::string_view(data, size));
      return true;
    };
    tap.is_writable = [&sink] { return sink.is_writable(); };
    tap.done = [&sink, &turn] {
      turn->end_stream();
      sink.done();
    };
    return inner(offset, length, tap);
  };
  res.content_provider_resource_releaser_ =
      [inner = std::move(res.content_provider_resource_releaser_), turn](bool success) {
        if (inner) inner(success);
        turn->end_stream();
      };
}

}  // namespace qnl::backend
