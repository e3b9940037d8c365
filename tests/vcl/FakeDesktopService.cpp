// A stand-in for a desktop's service on the test's own session bus.
//   fake_desktop_service --name=NAME [--record=FILE] [--no-answer] [other arguments, ignored]
// Owns NAME and prints "ready" once it does. With --record it also serves
// /PlasmaShell org.kde.PlasmaShell evaluateScript, writing each script it is
// sent to FILE, exactly, before it answers (or, with --no-answer, never
// answers). Other arguments are ignored so that it can pose as another
// program's command line (pcmanfm-qt --desktop). Ends when killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Record;
bool Answer = true;
std::vector<GDBusMethodInvocation*> Unanswered;

const char* const Interface =
    "<node><interface name='org.kde.PlasmaShell'>"
    "<method name='evaluateScript'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

void CallMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer) {
  const gchar* script = nullptr;
  g_variant_get(parameters, "(&s)", &script);
  g_file_set_contents(Record.c_str(), script, -1, nullptr);
  if (Answer)
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", ""));
  else
    Unanswered.push_back(invocation);  // held, so the caller waits
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--name=", 7) == 0) name = argv[i] + 7;
    if (std::strncmp(argv[i], "--record=", 9) == 0) Record = argv[i] + 9;
    if (std::strcmp(argv[i], "--no-answer") == 0) Answer = false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "fake_desktop_service: %s\n", error->message);
    return 1;
  }
  if (!Record.empty()) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(Interface, nullptr);
    static const GDBusInterfaceVTable vtable = {CallMethod, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/PlasmaShell", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  if (result != 1) {
    std::fprintf(stderr, "fake_desktop_service: could not own %s\n", name.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
