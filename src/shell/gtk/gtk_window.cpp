#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_bridge.h"
#include "core/app_config.h"
#include "core/backend_supervisor.h"
#include "core/runtime.h"
#include "shell/gtk/download_name.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/host_bridge.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/scheme_handler.h"
#include "shell/window.h"

namespace qnl {
namespace {

using shell::adopt;
using shell::GCharPtr;
using shell::GObjectPtr;
using shell::MainWindow;

// How long the first page waits for the first look at the backend address (one probe).
constexpr std::chrono::milliseconds kFirstLookWait{3000};

int fail_to_run(const char* reason) {
  std::fprintf(stderr, "%s: running the application failed: %s\n", kPackageName, reason);
  return 1;
}

// A download the pages start (an exported bundle) goes to the user's download folder under
// the name the page gave it, never over an existing file.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer) {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder = special
                                           ? std::filesystem::path(special)
                                           : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto path = shell::download_path(folder, suggested_filename ? suggested_filename : "",
                                         [](const std::filesystem::path& candidate) {
                                           std::error_code ignored;
                                           return std::filesystem::exists(candidate, ignored);
                                         });
  if (error || !path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  GCharPtr uri(g_filename_to_uri(path->c_str(), nullptr, nullptr));
  // Created owner-only before WebKit writes into it (the one file it may overwrite).
  if (!uri || !shell::reserve_private_file(*path)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

// WebKit may put a file of its own in place of the one reserved: the saved file stays private.
void keep_download_private(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  GCharPtr path(destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr);
  if (!path) return;
  if (Status made = shell::make_owner_only(path.get()); !made) {
    std::fprintf(stderr, "%s: %s\n", kPackageName, made.error().message.c_str());
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "created-destination",
                   G_CALLBACK(+[](WebKitDownload* created, gchar*, gpointer) {
                     keep_download_private(created);
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* finished, gpointer) {
                     keep_download_private(finished);
                   }),
                   nullptr);
  // A failed download leaves no empty file where it was to go.
  g_signal_connect(
      download, "failed", G_CALLBACK(+[](WebKitDownload* failed, GError*, gpointer) {
        const char* destination = webkit_download_get_destination(failed);
        GCharPtr path(destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr);
        std::error_code ignored;
        if (path && std::filesystem::is_empty(path.get(), ignored) && !ignored)
          std::filesystem::remove(path.get(), ignored);
      }),
      nullptr);
}

// Website data (local storage holds the page's user id) lives under the user's data home,
// so it survives restarts; caches go under the cache home.
GObjectPtr<WebKitWebContext> make_web_context(shell::PageRefusal refusal) {
  GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), kPackageName, nullptr));
  GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), kPackageName, nullptr));
  auto data = adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // One page at a time: no back-forward page cache to keep alive.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  shell::register_host_scheme(context.get(), std::move(refusal));
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
  // The host's own pages may notify (a run that ended while the window was in the background).
  WebKitSecurityOrigin* host = webkit_security_origin_new_for_uri("qnl://localhost/");
  GList* allowed = g_list_append(nullptr, host);
  webkit_web_context_initialize_notification_permissions(context.get(), allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(host);
  return context;
}

// The application: one window, the menu where the desktop shows one, and WebDriver support.
class Application {
 public:
  // `on_first_start` runs once, in the process that shows the windows (a second launch
  // hands over to the first and exits without it).
  Application(CommandBridge& commands, const WindowOptions& options,
              std::function<void()> on_first_start, shell::PageRefusal refusal)
      : commands_(commands),
        options_(options),
        on_first_start_(std::move(on_first_start)),
        refusal_(std::move(refusal)) {
    // A test instance must never hand its window over to an already running application.
    const auto flags = options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    app_ = adopt(gtk_application_new(kBundleIdentifier, flags));
    g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), this);
  }

  ~Application() {
    for (guint source : signal_sources_) g_source_remove(source);
    window_.reset();
    g_signal_handlers_disconnect_by_data(app_.get(), this);
    if (context_) g_signal_handlers_disconnect_by_data(context_.get(), this);
  }

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Loads the page again, on the UI thread: a page shown before the backend address was
  // found held by another program gives way to the line saying so.
  void reload_page() {
    if (window_) webkit_web_view_reload(window_->view());
  }

  int run(const char* program) {
    // The process arguments are ours, not GApplication's.
    char* argv[] = {const_cast<char*>(program), nullptr};
    return g_application_run(G_APPLICATION(app_.get()), 1, argv);
  }

 private:
  static void on_startup(GApplication* app, gpointer data) {
    auto* self = static_cast<Application*>(data);
    g_set_application_name(kProductName);
    if (self->on_first_start_) self->on_first_start_();
    self->context_ = make_web_context(self->refusal_);
    g_signal_connect(self->context_.get(), "download-started", G_CALLBACK(on_download_for_notice),
                     self);
    if (self->options_.automation) {
      webkit_web_context_set_automation_allowed(self->context_.get(), TRUE);
      g_signal_connect(self->context_.get(), "automation-started",
                       G_CALLBACK(on_automation_started), self);
    }
    self->add_actions(GTK_APPLICATION(app));
    // A terminal's Ctrl+C or a session ending quits like the menu does, so page storage is
    // written out and pending calls are answered.
    for (int signal : {SIGINT, SIGTERM}) {
      self->signal_sources_.push_back(g_unix_signal_add(
          signal,
          [](gpointer application) -> gboolean {
            g_application_quit(G_APPLICATION(application));
            return G_SOURCE_CONTINUE;
          },
          app));
    }
  }

  // A finished download is announced in the window with where it went; a failed one is not.
  static void on_download_for_notice(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* failed, GError*, gpointer) {
                       g_object_set_data(G_OBJECT(failed), "qnl-failed", GINT_TO_POINTER(1));
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Application*>(data);
    if (g_object_get_data(G_OBJECT(download), "qnl-failed")) return;
    const char* destination = webkit_download_get_destination(download);
    GCharPtr path(destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr);
    if (!path) return;
    std::fprintf(stderr, "%s: saved %s\n", kPackageName, path.get());
    if (self->window_) self->window_->show_saved_file(path.get());
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    if (self->window_ && self->window_->view()) return self->window_->present();
    self->open_window();
  }

  void open_window() {
    window_ =
        std::make_unique<MainWindow>(app_.get(), context_.get(), commands_, options_.automation);
    window_->open();
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kPackageName);
    webkit_application_info_set_version(info, QNL_VERSION_MAJOR, QNL_VERSION_MINOR,
                                        QNL_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  // The session drives the one real window; it gets no second one.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    if (self->view_given_to_automation_) return nullptr;
    if (!self->window_ || !self->window_->view()) self->open_window();
    self->view_given_to_automation_ = true;
    return self->window_->view();
  }

  void add_actions(GtkApplication* app) {
    static const GActionEntry kActions[] = {
        {"quit",
         [](GSimpleAction*, GVariant*, gpointer application) {
           g_application_quit(G_APPLICATION(application));
         },
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"about",
         [](GSimpleAction*, GVariant*, gpointer application) {
           GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(application));
           gtk_show_about_dialog(parent, "program-name", kProductName, "version", kVersion,
                                 "logo-icon-name", nullptr, nullptr);
         },
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app), kActions, G_N_ELEMENTS(kActions), app);

    auto fullscreen = adopt(g_simple_action_new("fullscreen", nullptr));
    g_signal_connect(fullscreen.get(), "activate", G_CALLBACK(on_toggle_fullscreen), this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(fullscreen.get()));

    const char* const quit_keys[] = {"<Primary>q", nullptr};
    const char* const fullscreen_keys[] = {"F11", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
    gtk_application_set_accels_for_action(app, "app.fullscreen", fullscreen_keys);

    // Only desktops that draw an application menu get one; elsewhere the keys suffice.
    if (gtk_application_prefers_app_menu(app)) {
      auto menu = adopt(g_menu_new());
      g_menu_append(menu.get(), "Full Screen", "app.fullscreen");
      g_menu_append(menu.get(), "About Quenloft", "app.about");
      g_menu_append(menu.get(), "Quit", "app.quit");
      gtk_application_set_app_menu(app, G_MENU_MODEL(menu.get()));
    }
  }

  static void on_toggle_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<Application*>(data);
    if (self->window_) self->window_->toggle_fullscreen();
  }

  CommandBridge& commands_;
  const WindowOptions& options_;
  std::function<void()> on_first_start_;
  shell::PageRefusal refusal_;
  GObjectPtr<GtkApplication> app_;
  GObjectPtr<WebKitWebContext> context_;
  std::unique_ptr<MainWindow> window_;
  bool view_given_to_automation_ = false;
  std::vector<guint> signal_sources_;
};

}  // namespace

int run_window(int argc, char** argv, const WindowOptions& options) {
  // The window class is the application id, which the desktop entry names as well.
  g_set_prgname(kBundleIdentifier);
  gdk_set_program_class(kBundleIdentifier);
  if (!gtk_init_check(&argc, &argv)) return fail_to_run("cannot open a display");
  // Without QNL_API_URL the window looks after a backend on the default address itself.
  std::unique_ptr<BackendSupervisor> supervisor;
  if (auto launch = launch_from_environment([](const char* name) { return std::getenv(name); },
                                            backend_candidates_beside_self())) {
    supervisor = std::make_unique<BackendSupervisor>(std::move(*launch));
  }
  BackendGate gate;
  if (supervisor) gate = [backend = supervisor.get()] { return backend->ensure(); };
  auto pending_answers = std::make_shared<std::atomic<int>>(0);
  auto runtime = std::make_unique<Runtime>();
  int status = 0;
  {
    CommandBridge commands(*runtime, shell::main_thread_dispatch(pending_answers), gate);
    // Pages reach the backend themselves: while another program holds its address, none of
    // them runs, so none of their requests goes there.
    shell::PageRefusal refusal;
    if (supervisor) {
      refusal = [backend = supervisor.get()] { return backend->refusal(kFirstLookWait); };
    }
    Application application(
        commands, options,
        [&supervisor] {
          if (supervisor) supervisor->ensure_in_background();
        },
        refusal);
    if (supervisor) {
      supervisor->on_refusal([&application] {
        g_idle_add_once([](gpointer data) { static_cast<Application*>(data)->reload_page(); },
                        &application);
      });
    }
    status = application.run(argc > 0 ? argv[0] : kPackageName);
    if (supervisor) supervisor->on_refusal(nullptr);
    // A command still waiting for the backend to start gives up rather than delay quitting.
    if (supervisor) supervisor->cancel_waits();
    // Queued ingest work is dropped, running work finishes, and every page call still
    // pending is answered on this thread before the window's objects go away.
    runtime->shutdown();
    runtime.reset();
    while (pending_answers->load() > 0) g_main_context_iteration(nullptr, TRUE);
  }
  // Only a backend this window started is stopped; one that was running stays.
  if (supervisor) supervisor->stop();
  if (status != 0) return fail_to_run("the event loop ended with an error");
  return 0;
}

}  // namespace qnl
