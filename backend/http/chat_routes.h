// The route that gives the chat page its kept conversation back, and the tap that keeps the
// chat route's streamed reply.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "runs/chat_history.h"
#include "runs/service_context.h"

namespace qnl::backend {

// GET /v1/users/{id}/chat/history. The chat page asks for it as it opens: `on_open(user)` is
// called first (to have the user's model loaded by the time they write).
void register_chat_routes(httplib::Server& server, ServiceContext& service,
                          std::function<void(const std::string& user)> on_open = {});

// Lets `turn` read the reply that `res`'s chunked content provider streams (set before this
// call) and store it when the stream ends or the connection goes, whichever comes first.
void keep_streamed_reply(httplib::Response& res, std::shared_ptr<ChatTurn> turn);

}  // namespace qnl::backend
