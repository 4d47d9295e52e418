/*
 * Talks to the notification service through libdbus. Both public methods open their own
 * SessionBus, make one method call, wait for the reply and drop the connection on return, so calls
 * share no connection state. A failure at any step comes back as false, without a reason.
 */
#include "platform/notifications/DesktopNotifications.h"

#include <cstdint>
#include <cstdlib>

#include <dbus/dbus.h>

namespace murmly {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";

// A private connection to the session bus for one exchange, closed again by the destructor; no
// connection without a session bus (never autolaunched).
class SessionBus {
 public:
  SessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    // By default libdbus exits the whole process when a bus connection from this call is lost;
    // that must not happen here.
    if (connection_) dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  }
  ~SessionBus() {
    if (!connection_) return;
    // A private connection has to be closed explicitly before its last reference is released.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  // A copy would close and release the same connection twice.
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  explicit operator bool() const { return connection_ != nullptr; }

  // Sends `message` (consumed) and answers the reply, or null on an error or time-out.
  DBusMessage* call(DBusMessage* message) {
    if (!message) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    // An error reply from the other side also comes back as null, with its text in the error, so a
    // non-null reply means the method succeeded.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(
        connection_, message, static_cast<int>(DesktopNotifications::kCallTimeout.count()), &error);
    dbus_error_free(&error);
    dbus_message_unref(message);
    return reply;
  }

 private:
  DBusConnection* connection_ = nullptr;
};

// Asks the bus itself who owns the name. This does not start the service, so one that is installed
// but not running counts as absent.
bool hasOwner(SessionBus& bus) {
  DBusMessage* message = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner");
  if (!message) return false;
  const char* name = kService;
  dbus_message_append_args(message, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusMessage* reply = bus.call(message);
  if (!reply) return false;
  dbus_bool_t owned = FALSE;
  DBusError error;
  dbus_error_init(&error);
  if (!dbus_message_get_args(reply, &error, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID)) owned = FALSE;
  dbus_error_free(&error);
  dbus_message_unref(reply);
  return owned;
}

}  // namespace

bool DesktopNotifications::isServicePresent() {
  SessionBus bus;
  // The connection test comes first, since call() needs an open connection.
  return bus && hasOwner(bus);
}

// Title and body must be valid UTF-8, as D-Bus strings require. True means that the service
// answered the call, not that the user saw anything.
bool DesktopNotifications::post(const std::string& title, const std::string& body) {
  SessionBus bus;
  if (!bus) return false;
  DBusMessage* message =
      dbus_message_new_method_call(kService, "/org/freedesktop/Notifications", kService, "Notify");
  if (!message) return false;
  // Notify(app_name s, replaces_id u, app_icon s, summary s, body s, actions as, hints a{sv},
  //        expire_timeout i): no actions, no hints, the service's default expiry.
  const char* application = "Murmly";
  const dbus_uint32_t replaces = 0;
  const char* icon = "";
  const char* summary = title.c_str();
  const char* text = body.c_str();
  const dbus_int32_t expiry = -1;
  DBusMessageIter arguments, actions, hints;
  dbus_message_iter_init_append(message, &arguments);
  // The order of appends forms the signature "susssasa{sv}i", which the service expects exactly.
  // The chain stops at the first failure, so nothing is added to a half-built message.
  bool built = dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &application) &&
               dbus_message_iter_append_basic(&arguments, DBUS_TYPE_UINT32, &replaces) &&
               dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &icon) &&
               dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &summary) &&
               dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &text);
  // Even an empty array must state its element type, and it must be closed before the next
  // argument is appended.
  built = built && dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "s", &actions) &&
          dbus_message_iter_close_container(&arguments, &actions);
  built = built && dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
          dbus_message_iter_close_container(&arguments, &hints);
  built = built && dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &expiry);
  if (!built) {
    // Released here because the message has not reached call(), which otherwise consumes it.
    dbus_message_unref(message);
    return false;
  }
  DBusMessage* reply = bus.call(message);
  if (!reply) return false;
  dbus_message_unref(reply);
  return true;
}

}  // namespace murmly
