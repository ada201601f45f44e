// The route that gives the chat page its kept conversation back, and the tap that keeps the
// chat route's streamed reply.
#pragma once

#include <httplib.h>

#include <memory>

#include "runs/chat_history.h"
#include "runs/service_context.h"

namespace qnl::backend {

// GET /v1/users/{id}/chat/history.
void register_chat_routes(httplib::Server& server, ServiceContext& service);

// Lets `turn` read the reply that `res`'s chunked content provider streams (set before this
// call) and store it when the stream ends or the connection goes, whichever comes first.
void keep_streamed_reply(httplib::Response& res, std::shared_ptr<ChatTurn> turn);

}  // namespace qnl::backend
