// The native features behind the built-ins and the page's alert and confirm.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "commands/command_bridge.h"
#include "shell/gtk/open_dialog_options.h"

namespace qnl::shell {

// Shows the file-open dialog over `parent` and answers once the user chose or cancelled:
// null, one absolute path, or a list of them (see open_dialog_answer).
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, Responder respond);

// Hands `uri` to the system's default handler for its scheme. Fails (internal, with the
// system's text) when no handler could be started.
Status open_in_default_handler(GtkWindow* parent, const std::string& uri);

// Shows the page's alert and confirm as native dialogs over `parent` without blocking the
// window; prompts and leave-page questions keep the web view's own dialogs. Connect to
// WebKitWebView::script-dialog with the parent window as user data.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer parent);

}  // namespace qnl::shell
