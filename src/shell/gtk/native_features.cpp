/*
 * Puts up the native open dialog and the page's alert and confirm without a nested main loop, and
 * passes addresses to the desktop's default handler. Each dialog function connects a "response"
 * handler, shows its dialog and returns at once, so the answer travels later through that handler.
 * What the handler needs lives as long as the signal connection, whose destroy notify releases it.
 * The file dialog ends in the caller's Responder, the script dialog in closing WebKit's own dialog
 * object.
 */
#include "shell/gtk/native_features.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/app_config.h"
#include "shell/gtk/gobject_ptr.h"

namespace qnl::shell {
namespace {

// State of one open file dialog, freed with the dialog's signal connection.
struct OpenDialogCall {
  GtkFileChooserNative* dialog;  // the reference this call holds, dropped after the answer
  bool multiple;
  Responder respond;
};

void on_open_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<OpenDialogCall*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK hands over both the list and its strings: GCharPtr frees each name, so only the list
    // cells remain for g_slist_free. On cancel `paths` stays empty, which open_dialog_answer turns
    // into null.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next) {
      GCharPtr name(static_cast<gchar*>(item->data));
      paths.emplace_back(name.get());
    }
    g_slist_free(names);
  }
  // Both values are taken out first, because `call` must not be touched once the dialog is
  // released.
  Responder respond = std::move(call->respond);
  const bool multiple = call->multiple;
  // Dropping the last reference frees `call` through the connection's destroy notify.
  g_object_unref(call->dialog);
  respond(true, open_dialog_answer(paths, multiple));
}

// Closing the box or pressing Escape gives a response other than OK, so it counts as not
// confirmed. The result must be set before the destroy, which drops the connection and so runs
// release_script_dialog.
void on_script_dialog_response(GtkDialog* widget, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(GTK_WIDGET(widget));
}

// Runs when the native dialog goes away for any reason, also with its parent window, so
// the page's alert or confirm always returns.
void release_script_dialog(gpointer data, GClosure*) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_close(dialog);
  // Gives back the reference taken when the signal was connected; it comes last because the close
  // still needs the object.
  webkit_script_dialog_unref(dialog);
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options, Responder respond) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), parent,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Restricts the choice to local files, since the answer is built from file names, not URIs.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  for (const FileFilter& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  // A GtkFileChooserNative is not kept alive by GTK as a toplevel window is, so the reference from
  // its creation stays in `call` until the response.
  auto* call = new OpenDialogCall{dialog, options.multiple, std::move(respond)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_open_dialog_response), call,
      [](gpointer data, GClosure*) { delete static_cast<OpenDialogCall*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Status open_in_default_handler(GtkWindow* parent, const std::string& uri) {
  GdkDisplay* display =
      parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  // The display's launch context lets the started program open on the same display; without a
  // display a plain context does.
  auto launch_context =
      adopt(display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                    : g_app_launch_context_new());
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), launch_context.get(), &raw_error)) return Ok{};
  GErrorPtr error(raw_error);
  return Error::internal(error ? error->message : "no application handles " + uri);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer parent) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The page's text goes in through "%s", so a message such as "100% done" is not read as a format
  // string.
  GtkWidget* widget = gtk_message_dialog_new(
      GTK_WINDOW(parent),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(widget), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(widget), 360, -1);  // short texts still get a readable box
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  // The extra reference keeps the script dialog valid after this handler returns, until the user
  // answers.
  g_signal_connect_data(widget, "response", G_CALLBACK(on_script_dialog_response),
                        webkit_script_dialog_ref(dialog), release_script_dialog,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show(widget);
  // TRUE tells WebKit the dialog is handled; the FALSE above leaves other types to its default.
  return TRUE;
}

}  // namespace qnl::shell
