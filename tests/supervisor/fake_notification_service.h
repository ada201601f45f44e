// A stand-in for the desktop's notification service: owns org.freedesktop.Notifications on
// the session bus named by the environment and records each Notify call.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnl::testing {

// One recorded call, cut down to its first, fourth and fifth arguments. The icon, the replaced id,
// the actions, the hints and the expiry time are not kept.
struct ShownNotification {
  std::string app_name;
  std::string title;
  std::string body;
};

// Runs a GLib main loop on a thread of its own, so a test can block in `wait_for` while calls are
// still answered. `mutex_` guards what the two threads share, and `changed_` signals both that
// start-up is over and that a notification has arrived.
class FakeNotificationService {
 public:
  // Returns once the name is owned; `ok()` says whether it could be.
  FakeNotificationService();
  ~FakeNotificationService();
  FakeNotificationService(const FakeNotificationService&) = delete;
  FakeNotificationService& operator=(const FakeNotificationService&) = delete;

  // Read without the lock: `owned_` is written once, before the constructor returns, and does not
  // change afterwards.
  bool ok() const { return owned_; }
  // Waits until `count` notifications were shown or `timeout` passes; all shown so far.
  std::vector<ShownNotification> wait_for(size_t count, std::chrono::milliseconds timeout);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  void serve();

  std::thread thread_;
  GMainContext* context_ = nullptr;
  // Non-null only while `serve` still holds the loop; the destructor relies on this, under
  // `mutex_`, before it touches `loop_` or `context_`.
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Set on failure too, so that the constructor wakes even when there is no bus.
  bool ready_ = false;
  bool owned_ = false;
  std::vector<ShownNotification> shown_;
};

// GDBus checks incoming arguments against these types before it calls `on_call`, so they must stay
// in step with the format string there.
inline constexpr const char* kNotificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

inline FakeNotificationService::FakeNotificationService() {
  // Started in the body rather than the initialiser list: `thread_` is declared first, and `serve`
  // uses the mutex and condition variable declared after it.
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
}

inline FakeNotificationService::~FakeNotificationService() {
  {
    // Holding the lock keeps the loop and its context alive during the call, since `serve` must
    // take the same lock to clear `loop_` before releasing them.
    std::unique_lock lock(mutex_);
    // Queued on the loop's own context, so that a loop not yet running still ends.
    if (loop_ != nullptr) {
      g_main_context_invoke(
          context_,
          +[](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
  }
  thread_.join();
}

inline std::vector<ShownNotification> FakeNotificationService::wait_for(
    size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On a timeout the result may hold fewer than `count` entries, and it may hold more if others
  // arrived; a `count` of 0 returns at once.
  changed_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
  return shown_;
}

inline void FakeNotificationService::on_call(GDBusConnection*, const gchar*, const gchar*,
                                             const gchar*, const gchar* method,
                                             GVariant* parameters,
                                             GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeNotificationService*>(data);
  if (g_strcmp0(method, "Notify") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
  guint32 replaces = 0;
  // The `&s` strings are borrowed from `parameters`, so they are copied into `shown_` before the
  // reply gives up the invocation. The null arguments skip the actions, the hints and the expiry
  // time.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, nullptr,
                nullptr, nullptr);
  size_t id = 0;
  {
    std::lock_guard lock(self->mutex_);
    self->shown_.push_back({app, title, body});
    // Taken after the push, so ids run 1, 2, 3. A call that replaces an earlier notification is
    // still appended and gets a new id.
    id = self->shown_.size();
  }
  self->changed_.notify_all();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(id)));
}

inline void FakeNotificationService::serve() {
  GMainContext* context = g_main_context_new();
  // GDBus delivers calls to the context that is the thread's default at registration, so this must
  // come before the object is registered.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A private connection, not the process-wide shared one, so that closing it below affects nobody
  // else and each instance follows the current environment.
  GDBusConnection* bus =
      address == nullptr
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  g_free(address);
  bool owned = false;
  if (bus != nullptr) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name owned also finds the
    // object. Calls that arrive before the loop runs wait in the context.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      owned = answer == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  // One `error` serves both steps, because the connection is tried only when the address lookup
  // succeeded.
  if (error != nullptr) g_error_free(error);
  {
    std::lock_guard lock(mutex_);
    context_ = context;
    loop_ = loop;
    owned_ = owned;
    ready_ = true;
  }
  changed_.notify_all();
  // Without the name there is nothing to serve: the thread goes straight to the clean-up and the
  // destructor's join returns.
  if (owned) g_main_loop_run(loop);
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace qnl::testing
