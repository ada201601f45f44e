#include "common/desktop_notification.h"

#include <gio/gio.h>

#include <memory>

namespace qnl {
namespace {

constexpr int kCallTimeoutMs = 5000;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

Error notification_error(const char* what, GError* raw) {
  const std::unique_ptr<GError, ErrorFree> error(raw);
  return Error::http_error(std::string("desktop notification: ") + what + ": " +
                           (error ? error->message : "unknown error"));
}

}  // namespace

Result<uint32_t> send_desktop_notification(const std::string& app_name, const std::string& title,
                                           const std::string& body) {
  GError* raw_error = nullptr;
  const std::unique_ptr<GDBusConnection, ObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  if (!bus) return notification_error("no session bus", raw_error);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
  if (!reply) return notification_error("the notification service did not answer", raw_error);
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return id;
}

}  // namespace qnl
