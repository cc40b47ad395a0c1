// Test helper: holds the tray host's bus name (org.kde.StatusNotifierWatcher) on the session bus
// while it runs the given command, so the program under test sees a tray host.
//
//   zv_tray_host_stub COMMAND [ARGS...]   exits with the command's exit code

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zv_tray_host_stub COMMAND [ARGS...]\n");
    return 2;
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "zv_tray_host_stub: no session bus: %s\n", err ? err->message : "?");
    return 3;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  guint32 answer = 0;
  if (r) {
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
  }
  if (answer != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    std::fprintf(stderr, "zv_tray_host_stub: could not own the tray host name\n");
    return 3;
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 126;
  g_object_unref(bus);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
