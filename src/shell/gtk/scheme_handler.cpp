#include "shell/gtk/scheme_handler.h"

#include <libsoup/soup.h>

#include <string>
#include <utility>

#include "assets/asset_server.h"
#include "core/error_text.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/host_origin.h"
#include "shell/gtk/refusal_page.h"

namespace qnl::shell {
namespace {

// Any status other than 200 is worded "Not Found".
const char* reason_phrase(int status) { return status == 200 ? "OK" : "Not Found"; }

// No script, no request of any kind: the refusal page loads nothing and reaches nobody.
constexpr const char* kRefusalPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

void finish_with_body(WebKitURISchemeRequest* request, const AssetResponse& asset, std::string body,
                      bool refused = false) {
  const auto length = static_cast<gint64>(body.size());
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(asset.status),
                                        reason_phrase(asset.status));
  const std::string content_type(asset.content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The content type alone does not reach fetch(): it must also be a response header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (!asset.etag.empty())
    soup_message_headers_append(headers, "ETag", std::string(asset.etag).c_str());
  soup_message_headers_append(headers, "Cache-Control", refused ? "no-store" : "no-cache");
  if (refused) soup_message_headers_append(headers, "Content-Security-Policy", kRefusalPolicy);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_failure(WebKitURISchemeRequest* request, const Error& error) {
  GErrorPtr failure(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, describe(error).c_str()));
  webkit_uri_scheme_request_finish_error(request, failure.get());
}

void finish(WebKitURISchemeRequest* request, const AssetResponse& asset, Result<std::string> body,
            bool refused = false) {
  if (!body) return finish_with_failure(request, body.error());
  finish_with_body(request, asset, std::move(body).value(), refused);
}

bool is_page(const AssetResponse& asset) { return asset.content_type.starts_with("text/html"); }

// One body being made on a worker thread: the largest asset takes long enough to decompress
// that it would stall the window on the UI thread, and the refusal may wait for the first
// look at the backend address.
struct PendingBody {
  AssetResponse asset;  // views into static table data: safe on any thread
  const PageRefusal* refusal;
  Result<std::string> body = std::string();
  bool refused = false;
};

void make_body_in_thread(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  auto* pending = static_cast<PendingBody*>(task_data);
  if (is_page(pending->asset) && *pending->refusal) {
    if (const auto why = (*pending->refusal)()) {
      pending->body = refusal_page(*why);
      pending->refused = true;
      g_task_return_boolean(task, TRUE);
      return;
    }
  }
  pending->body = pending->asset.body();
  g_task_return_boolean(task, TRUE);
}

void answer_request(WebKitURISchemeRequest* request, gpointer kept_refusal) {
  const auto* refusal = static_cast<const PageRefusal*>(kept_refusal);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view method_text = method ? method : "GET";
  const AssetResponse asset = serve_asset(method_text, path ? path : "/");
  if (method_text == "HEAD") return finish(request, asset, std::string());

  auto task = adopt(g_task_new(
      request, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        auto* pending = static_cast<PendingBody*>(g_task_get_task_data(G_TASK(result)));
        finish(WEBKIT_URI_SCHEME_REQUEST(source), pending->asset, std::move(pending->body),
               pending->refused);
      },
      nullptr));
  g_task_set_task_data(task.get(), new PendingBody{asset, refusal},
                       [](gpointer data) { delete static_cast<PendingBody*>(data); });
  g_task_run_in_thread(task.get(), make_body_in_thread);
}

}  // namespace

void register_host_scheme(WebKitWebContext* context, PageRefusal refusal) {
  // The context keeps the function for as long as the scheme is registered.
  auto* kept = new PageRefusal(std::move(refusal));
  webkit_web_context_register_uri_scheme(
      context, kHostScheme, answer_request, kept,
      [](gpointer data) { delete static_cast<PageRefusal*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kHostScheme);
}

}  // namespace qnl::shell
