/*
 * Receives script messages from the page, checks that the view shows a host page, decodes the call
 * and passes it either to a built-in or to the command bridge. The way back is a Responder that
 * shares one PageReply, so the answer may come long after the message signal has returned. Paths
 * chosen in the open dialog go into a shared set, where the check handed to the command bridge
 * looks them up. main_thread_dispatch brings closures back to GTK and counts them, and run_window
 * waits for that count at shutdown.
 */
#include "shell/gtk/host_bridge.h"

#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/host_origin.h"
#include "shell/gtk/native_features.h"
#include "shell/gtk/open_dialog_options.h"

namespace qnl::shell {
namespace {

// The page's pending promise. Answered once, on the main thread; the WebKit objects are
// released there too, even when the last copy of the responder dies on a runtime thread.
class PageReply {
 public:
  // Takes its own references on both objects, because the answer can come after WebKit's signal
  // handler has returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}
  // A copy would drop the same reply reference twice, so responders share one PageReply through a
  // shared_ptr.
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  ~PageReply() {
    if (!reply_) return;
    // Never answered (its task was dropped at shutdown): release on the main thread.
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    // The references move into a heap object because this PageReply is gone by the time a queued
    // callback runs.
    auto* held = new Held{reply_, context_.release()};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* objects = static_cast<Held*>(data);
          webkit_script_message_reply_unref(objects->reply);
          g_object_unref(objects->context);
          delete objects;
          return G_SOURCE_REMOVE;
        },
        held);
  }

  void answer(bool ok, const OrderedJson& value) {
    // A null reply_ marks the promise as settled: a second answer is ignored, and the destructor
    // has nothing left to release.
    if (!reply_) return;
    // A value made in the message's own context: a fresh JSC context in the UI process
    // stalls page loads.
    const std::string text = encode_bridge_answer(ok, value);
    auto result = adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, result.get());
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    context_.reset();
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
};

// Fails with the argument error text that the page gets as it is.
Status text_argument(const OrderedJson& args, const char* key, std::string& out) {
  // Arguments that are not an object, such as an array, count as a missing key; a key with a
  // number under it gets the "expected a string" text instead.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    return Error::internal("invalid args `" + std::string(key) + "`: missing required key " + key);
  }
  if (!it->is_string())
    return Error::internal("invalid args `" + std::string(key) + "`: expected a string");
  out = it->get<std::string>();
  return Ok{};
}

}  // namespace

Dispatch main_thread_dispatch(std::shared_ptr<std::atomic<int>> pending) {
  return [pending = std::move(pending)](std::function<void()> run) {
    struct Job {
      std::function<void()> run;
      std::shared_ptr<std::atomic<int>> pending;
    };
    // Counted before the hand-over: the job may run at once, and counting afterwards would let the
    // shutdown loop see zero while an answer is still queued.
    ++*pending;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<Job*>(data)->run();
          return G_SOURCE_REMOVE;
        },
        new Job{std::move(run), pending},
        [](gpointer data) {
          // GLib calls this after the closure has returned, so a closure still running is still
          // counted. The job holds its own share of the counter.
          auto* job = static_cast<Job*>(data);
          --*job->pending;
          delete job;
        });
  };
}

HostBridge::HostBridge(WebKitWebView* view, GtkWindow* window, std::string window_label,
                       CommandBridge& commands)
    : view_(view), window_(window), window_label_(std::move(window_label)), commands_(commands) {}

// The signal carries a raw pointer to this object, so it is disconnected here; manager_ holds its
// own reference and stays valid even if the view has gone first.
HostBridge::~HostBridge() {
  if (manager_ && handler_id_) g_signal_handler_disconnect(manager_.get(), handler_id_);
}

bool HostBridge::install(WebKitUserContentManager* manager) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          manager, kMessageHandlerName, nullptr)) {
    return false;
  }
  manager_ = retain(manager);
  const std::string signal =
      std::string("script-message-with-reply-received::") + kMessageHandlerName;
  handler_id_ = g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);

  // Only host pages get the bridge object; the handler checks the origin again on each call.
  const std::string host_pages = std::string(kHostOrigin) + "/*";
  const char* const allow_list[] = {host_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return true;
}

gboolean HostBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<HostBridge*>(self)->handle(message, reply);
  // TRUE tells WebKit that the reply is taken care of, also when the answer comes later.
  return TRUE;
}

void HostBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  Responder respond = [page](bool ok, OrderedJson value) { page->answer(ok, value); };

  // The handler is reachable from any document the view shows, so the caller's page must be
  // the host's own before anything runs.
  const char* page_uri = webkit_web_view_get_uri(view_);
  if (!page_uri || !is_host_uri(page_uri)) {
    return respond(false, "calls are accepted only from the application's own pages");
  }
  std::optional<BridgeCall> call;
  if (jsc_value_is_string(message)) {
    GCharPtr text(jsc_value_to_string(message));
    call = decode_bridge_call(text.get());
  }
  if (!call) return respond(false, "malformed host call");

  // A built-in name is settled here either way and never reaches the command bridge, even when
  // this window may not use it.
  if (is_builtin_name(call->command)) {
    std::optional<Builtin> builtin = allowed_builtin(call->command, window_label_, true);
    if (!builtin) return respond(false, command_not_allowed(call->command));
    return run_builtin(*builtin, call->args, std::move(respond));
  }
  // Documents are read only when the user picked them here, whatever path a page names.
  DocumentPathCheck picked_only = [picked = picked_](const std::string& path) {
    return picked->contains(path);
  };
  // `respond` is passed as a copy because it is needed again if the bridge does not know the
  // command.
  if (!commands_.handle(call->command, call->args, respond, std::move(picked_only))) {
    respond(false, command_not_found(call->command));
  }
}

void HostBridge::run_builtin(Builtin builtin, const OrderedJson& args, Responder respond) {
  switch (builtin) {
    case Builtin::dialog_open: {
      OpenDialogOptions options;
      if (Status decoded = decode_open_dialog_options(args, options); !decoded) {
        return respond(false, decoded.error().message);
      }
      // Wraps the responder so that the chosen paths are on record before the page hears of them;
      // its next call may already name one. The set is captured by shared pointer, so the wrapper
      // does not depend on this bridge still existing.
      Responder remember = [picked = picked_, respond = std::move(respond)](bool ok,
                                                                            OrderedJson value) {
        std::vector<std::string> paths;
        if (value.is_string()) paths.push_back(value.get<std::string>());
        if (value.is_array()) {
          for (const auto& path : value) {
            if (path.is_string()) paths.push_back(path.get<std::string>());
          }
        }
        picked->add(paths);
        respond(ok, std::move(value));
      };
      return show_open_dialog(window_, options, std::move(remember));
    }
    case Builtin::opener_open_url:
    case Builtin::shell_open: {
      const bool opener = builtin == Builtin::opener_open_url;
      std::string target;
      if (Status decoded = text_argument(args, opener ? "url" : "path", target); !decoded) {
        return respond(false, decoded.error().message);
      }
      if (!(opener ? url_opener_allows(target) : shell_open_allows(target))) {
        return respond(false, "not allowed to open " + target);
      }
      if (Status opened = open_in_default_handler(window_, target); !opened) {
        return respond(false, opened.error().message);
      }
      return respond(true, nullptr);
    }
  }
  respond(false, "unsupported built-in");
}

}  // namespace qnl::shell
