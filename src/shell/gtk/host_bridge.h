// Carries page calls from the web view to the command bridge and the built-ins, and back.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_bridge.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/page_permissions.h"
#include "shell/gtk/picked_paths.h"

namespace qnl::shell {

// A Dispatch that runs closures on the GTK main thread. `pending` counts the closures not yet
// run, so shutdown can wait for the answers still on their way.
Dispatch main_thread_dispatch(std::shared_ptr<std::atomic<int>> pending);

class HostBridge {
 public:
  // Serves calls from the pages of `view` in `window`, labelled `window_label`.
  HostBridge(WebKitWebView* view, GtkWindow* window, std::string window_label,
             CommandBridge& commands);
  ~HostBridge();
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

  // Registers the message handler and adds the bridge script to `manager`. Returns false
  // when the handler name is already taken.
  bool install(WebKitUserContentManager* manager);

  // Lets the pages read `paths`, files and folders the user dropped on the window, as if
  // picked in the file dialog.
  void accept_dropped(const std::vector<std::string>& paths) { picked_->add(paths); }

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);
  void run_builtin(Builtin builtin, const OrderedJson& args, Responder respond);

  WebKitWebView* view_;
  GtkWindow* window_;
  std::string window_label_;
  CommandBridge& commands_;
  // What the file dialog returned while this window lived; shared with ingest tasks that
  // may outlast it.
  std::shared_ptr<PickedPaths> picked_ = std::make_shared<PickedPaths>();
  GObjectPtr<WebKitUserContentManager> manager_;
  gulong handler_id_ = 0;
};

}  // namespace qnl::shell
