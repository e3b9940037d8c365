// The wallpaper on the desktops that keep it in a service of their own: the
// session bus through GDBus, and pcmanfm-qt's own command line for LXQt.
// Everything here is best effort: the classic call's result was never looked
// at, so a desktop that is absent, dead or refusing is passed over in silence.
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vcl/WallpaperDesktops.h"

namespace vcl {

namespace {

// The viewer waits for the desktop with its window frozen: a service that
// does not answer within this time is taken as gone.
constexpr int AnswerSeconds = 2;
// A bus that sends nothing for longer than a service may take to answer is
// itself dead. Longer than AnswerSeconds, so that one service that does not
// answer leaves the bus to the desktops after it.
constexpr int BusSeconds = AnswerSeconds + 1;

// ---- the session bus

// The user's session bus, found the way the bus library finds it but never
// by auto-launching one: a session with no bus has none of these desktops.
std::string SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  std::string socket = std::string(runtime) + "/bus";
  struct stat info;
  if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

// A private connection to the session bus, closed when done. Its socket
// gives up after BusSeconds without a byte from the other side, so a bus
// that accepts the connection and then says nothing (during the handshake
// too, where no call timeout applies) cannot hold the viewer.
class TSessionBus {
public:
  TSessionBus() {
    std::string address = SessionBusAddress();
    if (address.empty()) return;
    gchar* guid = nullptr;
    GIOStream* stream = g_dbus_address_get_stream_sync(address.c_str(), &guid, nullptr, nullptr);
    if (!stream) return;
    if (G_IS_SOCKET_CONNECTION(stream))
      g_socket_set_timeout(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)), BusSeconds);
    Connection = g_dbus_connection_new_sync(
        stream, nullptr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_object_unref(stream);
    g_free(guid);
  }
  ~TSessionBus() {
    if (!Connection) return;
    g_dbus_connection_close_sync(Connection, nullptr, nullptr);
    g_object_unref(Connection);
  }
  TSessionBus(const TSessionBus&) = delete;
  TSessionBus& operator=(const TSessionBus&) = delete;

  // The reply (to be unreffed), or null when the call failed or went
  // unanswered. A service that is not running is not started for the call.
  GVariant* Call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* arguments, const char* replyType) {
    if (!Connection) {
      if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
      return nullptr;
    }
    return g_dbus_connection_call_sync(Connection, name, path, interface, method, arguments,
                                       replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, AnswerSeconds * 1000, nullptr, nullptr);
  }

  GVariant* CallBus(const char* method, GVariant* arguments, const char* replyType) {
    return Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments,
                replyType);
  }

private:
  GDBusConnection* Connection = nullptr;
};

// ---- Xfce: xfdesktop keeps one image per screen, monitor and workspace

// /backdrop/screen*/monitor*/workspace*/last-image
bool IsBackdropImage(const std::string& property) {
  static const char* const prefixes[] = {"", "backdrop", "screen", "monitor", "workspace", "last-image"};
  std::size_t start = 0;
  for (std::size_t part = 0; part < std::size(prefixes); ++part) {
    bool last = part + 1 == std::size(prefixes);
    std::size_t end = property.find('/', start);
    if ((end == std::string::npos) != last) return false;
    std::string name = property.substr(start, last ? std::string::npos : end - start);
    bool exact = part < 2 || last;
    if (exact ? name != prefixes[part] : name.compare(0, std::strlen(prefixes[part]), prefixes[part]) != 0)
      return false;
    start = end + 1;
  }
  return true;
}

void SetXfceWallpaper(TSessionBus& bus, const char* path, const char*) {
  static const char* const service[] = {"org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf"};
  if (!g_utf8_validate(path, -1, nullptr)) return;  // xfconf holds text only
  GVariant* reply = bus.Call(service[0], service[1], service[2], "GetAllProperties",
                             g_variant_new("(ss)", "xfce4-desktop", "/backdrop"), "(a{sv})");
  if (!reply) return;
  std::vector<std::string> images;
  GVariantIter* properties = nullptr;
  const gchar* property = nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(a{sv})", &properties);
  while (g_variant_iter_next(properties, "{&sv}", &property, &value)) {
    if (IsBackdropImage(property)) images.push_back(property);
    g_variant_unref(value);
  }
  g_variant_iter_free(properties);
  g_variant_unref(reply);
  for (const std::string& image : images) {
    GVariant* done = bus.Call(service[0], service[1], service[2], "SetProperty",
                              g_variant_new("(ssv)", "xfce4-desktop", image.c_str(), g_variant_new_string(path)),
                              nullptr);
    if (!done) return;  // gone or refusing: asking again for each property would only wait longer
    g_variant_unref(done);
  }
}

// ---- KDE Plasma: a script run by the shell

void SetPlasmaWallpaper(TSessionBus& bus, const char*, const char* uri) {
  std::string script =
      "var all = desktops();\n"
      "for (var i = 0; i < all.length; i++) {\n"
      "  var desktop = all[i];\n"
      "  desktop.wallpaperPlugin = \"org.kde.image\";\n"
      "  desktop.currentConfigGroup = [\"Wallpaper\", \"org.kde.image\", \"General\"];\n"
      "  desktop.writeConfig(\"Image\", " + QuoteScriptString(uri) + ");\n"
      "}\n";
  // The shell's bus name is lower case; its interface is not.
  GVariant* done = bus.Call("org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell", "evaluateScript",
                            g_variant_new("(s)", script.c_str()), nullptr);
  if (done) g_variant_unref(done);
}

// ---- LXQt: pcmanfm-qt draws the desktop

std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// pcmanfm-qt owns its bus name whether it runs as a file manager or as the
// desktop; only the desktop was started with --desktop. Asking the name's
// owner also makes sure the command below reaches that instance instead of
// starting one of its own.
bool PcmanfmQtRunsTheDesktop(TSessionBus& bus) {
  GVariant* reply = bus.CallBus("GetConnectionUnixProcessID", g_variant_new("(s)", "org.pcmanfm.PCManFM"), "(u)");
  if (!reply) return false;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  std::string process = "/proc/" + std::to_string(pid);
  if (ReadSmallFile(process + "/comm") != "pcmanfm-qt\n") return false;
  std::string arguments = ReadSmallFile(process + "/cmdline");
  std::size_t start = 0;
  for (std::size_t end; (end = arguments.find('\0', start)) != std::string::npos; start = end + 1)
    if (arguments.compare(start, end - start, "--desktop") == 0) return true;
  return false;
}

void SetLxqtWallpaper(TSessionBus& bus, const char* path, const char*) {
  if (!PcmanfmQtRunsTheDesktop(bus)) return;
  const gchar* const argv[] = {"pcmanfm-qt", "--set-wallpaper", path, nullptr};
  GSubprocess* command = g_subprocess_newv(
      argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), nullptr);
  if (!command) return;
  // It hands the file to the running desktop and ends; wait for that, but
  // not for a desktop that does not answer it. GLib reaps it either way.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  bool ended = false;
  g_subprocess_wait_async(
      command, cancellable, [](GObject*, GAsyncResult*, gpointer ended) { *static_cast<bool*>(ended) = true; },
      &ended);
  GSource* timer = g_timeout_source_new_seconds(AnswerSeconds);
  g_source_set_callback(
      timer, [](gpointer cancellable) { g_cancellable_cancel(static_cast<GCancellable*>(cancellable)); return G_SOURCE_REMOVE; },
      cancellable, nullptr);
  g_source_attach(timer, context);
  while (!ended) g_main_context_iteration(context, TRUE);  // a cancelled wait ends too
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(command);
}

// ---- which desktops

struct TDesktop {
  const char* Name;  // as XDG_CURRENT_DESKTOP names it
  void (*SetWallpaper)(TSessionBus& bus, const char* path, const char* uri);
};

const TDesktop Desktops[] = {
    {"XFCE", SetXfceWallpaper},
    {"KDE", SetPlasmaWallpaper},
    {"LXQt", SetLxqtWallpaper},
};

bool IsCurrentDesktop(const char* name) {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  if (!current) return false;
  gchar** names = g_strsplit(current, ":", -1);
  bool found = false;
  for (gchar** each = names; *each && !found; ++each) found = g_ascii_strcasecmp(*each, name) == 0;
  g_strfreev(names);
  return found;
}

}  // namespace

std::string QuoteScriptString(const std::string& text) {
  std::string literal = "\"";
  for (unsigned char c : text) {
    if (g_ascii_isalnum(c) || (c != 0 && std::strchr("/:.-_~%", c))) {
      literal += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      literal += escaped;
    }
  }
  return literal + "\"";
}

void SetRunningDesktopsWallpaper(const char* path, const char* uri) {
  TSessionBus bus;
  // Each desktop looks for its own service, so every one is tried; the one
  // the session names goes first, so a stale service of another desktop
  // cannot keep it waiting.
  std::vector<const TDesktop*> order;
  for (const TDesktop& desktop : Desktops) order.push_back(&desktop);
  std::stable_partition(order.begin(), order.end(), [](const TDesktop* desktop) { return IsCurrentDesktop(desktop->Name); });
  for (const TDesktop* desktop : order) desktop->SetWallpaper(bus, path, uri);
}

}  // namespace vcl
