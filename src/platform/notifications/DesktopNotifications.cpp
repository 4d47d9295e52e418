#include "platform/notifications/DesktopNotifications.h"

#include <cstdlib>

#include <gio/gio.h>

namespace murmly {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";

// The session bus, or null without one. Never autolaunches a bus.
GDBusConnection* sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

GVariant* call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, replyType,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(DesktopNotifications::kCallTimeout.count()), nullptr,
                                                &error);
  if (error) g_error_free(error);
  return reply;
}

bool hasOwner(GDBusConnection* bus) {
  GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

bool DesktopNotifications::isServicePresent() {
  GDBusConnection* bus = sessionBus();
  if (!bus) return false;
  const bool present = hasOwner(bus);
  g_object_unref(bus);
  return present;
}

bool DesktopNotifications::post(const std::string& title, const std::string& body) {
  GDBusConnection* bus = sessionBus();
  if (!bus) return false;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Murmly", 0U, "", title.c_str(), body.c_str(), &actions,
                                       &hints, -1);
  GVariant* reply = call(bus, kService, "/org/freedesktop/Notifications", kService, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"));
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace murmly
