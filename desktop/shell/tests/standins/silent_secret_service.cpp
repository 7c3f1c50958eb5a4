// mnera-silent-secret-service: a Secret Service that never answers, for the shell's tests. It owns
// org.freedesktop.secrets on the session bus and drops every method call sent to it, as a keyring
// daemon that hangs does, so its callers wait until they give up. It prints "ready" once it owns
// the name and "call INTERFACE.MEMBER" for each call it drops; it runs until it is killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  std::printf("call %s.%s\n", interface != nullptr ? interface : "", member != nullptr ? member : "");
  std::fflush(stdout);
  g_object_unref(message);
  return nullptr;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  constexpr guint32 DO_NOT_QUEUE = 4;
  constexpr guint32 PRIMARY_OWNER = 1;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", DO_NOT_QUEUE),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot ask for org.freedesktop.secrets: %s\n", error->message);
    return 1;
  }
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  if (outcome != PRIMARY_OWNER) {
    std::fprintf(stderr, "org.freedesktop.secrets has another owner\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
