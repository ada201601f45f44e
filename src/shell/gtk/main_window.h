// The window "main": its web view, the policies and features attached to it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/command_bridge.h"
#include "shell/gtk/host_bridge.h"

namespace qnl::shell {

class MainWindow {
 public:
  // Builds the window for `application` with a web view on `context`, its page calls served
  // by `commands`; with `automation`, the view is one that WebDriver may control.
  MainWindow(GtkApplication* application, WebKitWebContext* context, CommandBridge& commands,
             bool automation);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window in full screen and loads the start page.
  void open();

  // Brings the window to the front.
  void present();

  // Leaves full screen when in it, otherwise enters it.
  void toggle_fullscreen();

  // Tells the user, in a bar over the top of the page until another page shows, that a
  // download was saved at `path`, with a button that opens its folder.
  void show_saved_file(const std::string& path);

  // The web view, for the automation session.
  WebKitWebView* view() const { return view_; }

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_close(WebKitWebView* view, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self);

  static void on_notice_response(GtkInfoBar* bar, gint response, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self);

  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  GtkWidget* notice_ = nullptr;  // the saved-file bar, a child of the window
  GtkWidget* notice_label_ = nullptr;
  std::string notice_folder_;
  // The local paths of the drag now over the page, read while it moves, handed over on drop.
  GdkDragContext* drag_context_ = nullptr;  // identity only, never dereferenced
  std::vector<std::string> drag_paths_;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<HostBridge> bridge_;
  bool fullscreen_ = false;
  gint64 last_recovery_ = 0;
};

}  // namespace qnl::shell
