#include "shell/gtk/main_window.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "assets/asset_server.h"
#include "common/desktop_notification.h"
#include "core/app_config.h"
#include "shell/gtk/dropped_files.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/host_origin.h"
#include "shell/gtk/native_features.h"
#include "shell/gtk/navigation_policy.h"

namespace qnl::shell {
namespace {

// A crashed page is reloaded, but not again within this time, so a page that crashes on
// load cannot spin.
constexpr gint64 kRecoveryInterval = gint64{10} * G_USEC_PER_SEC;

// GTK's own response ids are negative, so a positive one cannot be mistaken for the bar's close
// button.
constexpr gint kOpenFolderResponse = 1;

// "~/Downloads" rather than the full path when the folder is inside the home folder.
std::string shown_folder(const std::filesystem::path& folder) {
  const std::filesystem::path home = g_get_home_dir();
  // With the home folder /home/me, "/home/me/Downloads" gives "Downloads" and shows as
  // "~/Downloads", the home folder itself gives "." and shows as "~", and "/srv" gives
  // "../../srv", whose leading ".." selects the full path.
  const auto relative = folder.lexically_relative(home);
  if (!relative.empty() && *relative.begin() != "..") {
    return relative == "." ? std::string("~") : "~/" + relative.string();
  }
  return folder.string();
}

bool is_hidden_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    // Other windows, downloads by hand, history moves and the inspector have no place here.
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return true;
    default: return false;
  }
}

// The host's own pages may show notifications (a run that ended while the window was in the
// background); every other permission keeps WebKit's answer, which is no.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && is_host_uri(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// A page's notification goes to the desktop's notification service.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  if (auto sent = send_desktop_notification(kProductName, title ? title : "", body ? body : "");
      !sent) {
    std::fprintf(stderr, "%s: %s\n", kPackageName, sent.error().message.c_str());
  }
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Drop hidden actions, then separators left at either end or next to each other.
  bool last_was_separator = true;
  // The index moves only past items that stay, since a removal shifts the next one into the same
  // place. Back, separator, Copy, separator, Reload loses Back, then the first separator because
  // last_was_separator starts as true, then Reload; the check after the loop takes the remaining
  // separator and leaves Copy.
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    const bool separator = webkit_context_menu_item_is_separator(item);
    const bool drop = separator
                          ? last_was_separator
                          : is_hidden_menu_action(webkit_context_menu_item_get_stock_action(item));
    if (drop) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    last_was_separator = separator;
    ++i;
  }
  const guint count = webkit_context_menu_get_n_items(menu);
  if (count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: show no menu at all
}

void set_window_icon(GtkWindow* window) {
  // The icon comes from the compiled-in pages, so there is one copy of it in the program.
  for (const char* key : {"/favicon.ico", "/icon.png"}) {
    const AssetResponse asset = serve_asset("GET", key);
    // An asset that comes back under another key is not the icon asked for, so the next name is
    // tried.
    if (asset.key != key) continue;
    Result<std::string> bytes = asset.body();
    if (!bytes) continue;
    auto loader = adopt(gdk_pixbuf_loader_new());
    const auto* data = reinterpret_cast<const guchar*>(bytes->data());
    const bool written = gdk_pixbuf_loader_write(loader.get(), data, bytes->size(), nullptr);
    // A loader must be closed before it is freed, whether or not the bytes were good.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    // The loader owns the pixbuf and the window takes its own reference below, so the loader can
    // go at the end of the block.
    GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!icon) continue;
    gtk_window_set_icon(window, icon);
    return;
  }
}

}  // namespace

MainWindow::MainWindow(GtkApplication* application, WebKitWebContext* context,
                       CommandBridge& commands, bool automation) {
  auto settings = adopt(webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
      FALSE, nullptr));
  // The pages are flat documents with small motion. Composited, every change of a pulsing dot
  // recomposites the whole window, which without a GPU (software GL) costs several times what
  // repainting the changed area does.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto manager = adopt(webkit_user_content_manager_new());
  // Floating until the window takes it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                       settings.get(), "user-content-manager", manager.get(),
                                       "is-controlled-by-automation", automation ? TRUE : FALSE,
                                       nullptr));
  const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
  webkit_web_view_set_background_color(view_, &white);

  window_ = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kMainWindow.title);
  gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
  gtk_window_set_resizable(window, kMainWindow.resizable);
  set_window_icon(window);
  // The minimum applies to the page area, which is what the user sees as the window.
  gtk_widget_set_size_request(GTK_WIDGET(view_), kMainWindow.min_width, kMainWindow.min_height);
  // The saved-file bar floats over the top of the page while it shows: the page keeps its size,
  // so nothing on it moves or is cut off, and the bar goes when another page is shown.
  GtkWidget* overlay = gtk_overlay_new();
  notice_ = gtk_info_bar_new_with_buttons("_Open Folder", kOpenFolderResponse, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), GTK_MESSAGE_INFO);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice_), TRUE);
  gtk_widget_set_no_show_all(notice_, TRUE);
  gtk_widget_set_valign(notice_, GTK_ALIGN_START);
  notice_label_ = gtk_label_new(nullptr);
  gtk_label_set_selectable(GTK_LABEL(notice_label_), TRUE);
  gtk_widget_show(notice_label_);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))),
                    notice_label_);
  g_signal_connect(notice_, "response", G_CALLBACK(on_notice_response), this);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice_);
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  bridge_ = std::make_unique<HostBridge>(view_, window, kMainWindow.label, commands);
  // A fresh manager has no handler yet, so the name cannot be taken.
  const bool installed = bridge_->install(manager.get());
  g_assert(installed);

  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), window);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view_, "show-notification", G_CALLBACK(on_show_notification), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // Run before the view's own handlers, which then go on to give the page its drop events.
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  // Pages may not close the window; only the automation session closes its view.
  if (automation) g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
}

MainWindow::~MainWindow() {
  // A null window_ means on_destroy has already run and the other widget pointers are null too.
  // Otherwise the handlers are disconnected first, so that destroying the window does not call
  // on_destroy on an object being torn down. bridge_ goes after this body and relies on its own
  // reference to the content manager.
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (notice_) g_signal_handlers_disconnect_by_data(notice_, this);
    gtk_widget_destroy(window_);
  }
}

// Expects the window still to exist, so it is called right after construction.
void MainWindow::open() {
  if (kMainWindow.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, host_url(kMainWindow.start_page).c_str());
}

void MainWindow::present() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::toggle_fullscreen() {
  if (!window_) return;
  // fullscreen_ is not changed here. on_window_state sets it from the state GTK reports, so the
  // flag also stays right when fullscreen is left by other means or the request is refused.
  if (fullscreen_) {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  }
}

// `path` is a plain file path, not a URI. A newer download replaces the text and the folder of the
// one before, so the button opens the folder of the file named last.
void MainWindow::show_saved_file(const std::string& path) {
  if (!window_ || !notice_) return;
  const std::filesystem::path file(path);
  notice_folder_ = file.parent_path().string();
  const std::string text =
      "Saved \u201c" + file.filename().string() + "\u201d in " + shown_folder(file.parent_path());
  gtk_label_set_text(GTK_LABEL(notice_label_), text.c_str());
  gtk_widget_show(notice_);
  gtk_info_bar_set_default_response(GTK_INFO_BAR(notice_), kOpenFolderResponse);
}

void MainWindow::on_notice_response(GtkInfoBar* bar, gint response, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (response == kOpenFolderResponse && !window->notice_folder_.empty()) {
    GCharPtr uri(g_filename_to_uri(window->notice_folder_.c_str(), nullptr, nullptr));
    // Nothing to report to when no file manager is installed: the bar shows the path.
    if (uri)
      (void)open_in_default_handler(window->window_ ? GTK_WINDOW(window->window_) : nullptr,
                                    uri.get());
  }
  gtk_widget_hide(GTK_WIDGET(bar));
  // Typing goes on where it was, in the page, not to the bar's last button.
  if (window->view_) gtk_widget_grab_focus(GTK_WIDGET(window->view_));
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // The bar tells of a file saved from the page it was shown on.
  if (event == WEBKIT_LOAD_COMMITTED && window->notice_) gtk_widget_hide(window->notice_);
}

void MainWindow::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint,
                                       GtkSelectionData* data, guint, guint, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  if (!uris) return;  // another target of the same drag, such as its text
  std::vector<std::string> list;
  for (gchar** uri = uris; *uri; ++uri) list.emplace_back(*uri);
  g_strfreev(uris);
  window->drag_context_ = context;
  window->drag_paths_ = dropped_file_paths(list);
}

gboolean MainWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                  gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  std::vector<std::string> paths;
  if (context == window->drag_context_) paths = std::move(window->drag_paths_);
  window->drag_context_ = nullptr;
  window->drag_paths_.clear();
  const char* page = window->view_ ? webkit_web_view_get_uri(window->view_) : nullptr;
  // Only the application's own pages hear of dropped files, and may then read them.
  if (paths.empty() || !page || !is_host_uri(page) || !window->bridge_) return FALSE;
  window->bridge_->accept_dropped(paths);
  const std::string script = drop_event_script(paths);
  webkit_web_view_evaluate_javascript(window->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return FALSE;
}

// Runs when GTK destroys the window while this object lives on. Dropping the bridge disconnects
// the message handler, and the null view_ tells the application to build a new window on the next
// activation.
void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->notice_ = nullptr;
  window->notice_label_ = nullptr;
  window->bridge_.reset();
  window->window_ = nullptr;
  window->view_ = nullptr;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<MainWindow*>(self)->fullscreen_ =
      (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  // Must come first: the cast below is valid only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;  // WebKit's default: show or download
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const NavigationRequest request{
      .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
      .link_click = webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
      .mouse_button = webkit_navigation_action_get_mouse_button(action),
      .alt = (modifiers & GDK_MOD1_MASK) != 0,
      .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
      .uri = uri ? uri : "",
  };
  // Each verdict settles the decision once, and TRUE below then keeps WebKit from applying its
  // default.
  switch (decide_navigation(request)) {
    case NavigationVerdict::follow: webkit_policy_decision_use(decision); break;
    case NavigationVerdict::open_externally: {
      webkit_policy_decision_ignore(decision);
      auto* window = static_cast<MainWindow*>(self);
      // A failure has nobody to report to: the click simply opens nothing.
      (void)open_in_default_handler(window->window_ ? GTK_WINDOW(window->window_) : nullptr,
                                    std::string(request.uri));
      break;
    }
    case NavigationVerdict::refuse: webkit_policy_decision_ignore(decision); break;
    case NavigationVerdict::save: webkit_policy_decision_download(decision); break;
  }
  return TRUE;
}

void MainWindow::on_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->window_) gtk_widget_destroy(window->window_);
}

void MainWindow::on_web_process_terminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
  // The program itself ended the process through the WebKit API, so this is not a crash.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* window = static_cast<MainWindow*>(self);
  const gint64 now = g_get_monotonic_time();
  // Zero means no reload yet. After a reload at 100 s, a crash at 104 s is left alone and one at
  // 110 s reloads again; the skipped crash does not move last_recovery_, so the wait counts from
  // the last reload.
  if (window->last_recovery_ != 0 && now - window->last_recovery_ < kRecoveryInterval) return;
  window->last_recovery_ = now;
  webkit_web_view_reload(view);
}

}  // namespace qnl::shell
