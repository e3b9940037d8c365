// The wallpaper on the desktops with a service of their own, each test with a
// session bus, home and PATH of its own: the real xfconfd for Xfce, a
// stand-in owning Plasma's shell name that records the script it is sent,
// and a stand-in pcmanfm-qt that records its arguments.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vcl/WallpaperDesktops.h"
#include "vcl/Windows.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A program of the test's own, ended (by its id) when the test ends.
class TChild {
public:
  explicit TChild(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // It ends with the test program, even one that ends without cleaning up.
    auto endWithTest = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); };
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, endWithTest, nullptr,
                                  &Pid, nullptr, &Output, nullptr, &error)) {
      ADD_FAILURE() << arguments[0] << ": " << error->message;
      g_error_free(error);
    }
  }
  ~TChild() {
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    close(Output);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // The first line it prints, or "" when it prints none within 10 s.
  std::string FirstLine() {
    std::string line;
    char c;
    pollfd ready{Output, POLLIN, 0};
    while (poll(&ready, 1, 10000) == 1 && read(Output, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  GPid Pid = -1;
  int Output = -1;
};

// Standard output of a program run to its end.
std::string RunProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  gchar* output = nullptr;
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output, nullptr,
                           nullptr, nullptr))
      << arguments[0];
  std::string result = output ? output : "";
  g_free(output);
  return result;
}

// The wallpaper call, as the viewer makes it. A call that does not return
// is reported and the test program ends, rather than holding up the suite.
void SetWallpaper(const std::string& path) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread call([&] {
    vcl::SystemParametersInfoA(vcl::SPI_SETDESKWALLPAPER, 0, const_cast<char*>(path.c_str()),
                               vcl::SPIF_UPDATEINIFILE);
    returned.set_value();
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "FAIL: the wallpaper call did not return within 30 s\n");
    std::_Exit(1);
  }
  call.join();
}

// Reads back the double-quoted script string literal starting at `at`, the
// way the script engine would; `end` is set past its closing quote, or to
// npos when the text is no such literal.
std::string ParseScriptString(const std::string& script, std::size_t at, std::size_t& end) {
  end = std::string::npos;
  if (at >= script.size() || script[at] != '"') return {};
  std::string value;
  for (std::size_t i = at + 1; i < script.size(); ++i) {
    char c = script[i];
    if (c == '"') {
      end = i + 1;
      return value;
    }
    if (c == '\n' || c == '\r') return {};  // a line break ends the script line: no literal
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= script.size()) return {};
    char kind = script[i];
    auto hex = [&](int digits) {
      unsigned code = std::stoul(script.substr(i + 1, digits), nullptr, 16);
      i += digits;
      return code;
    };
    switch (kind) {
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case '0': value += '\0'; break;
      case 'x': value += static_cast<char>(hex(2)); break;
      case 'u': {
        unsigned code = hex(4);
        if (code > 0xFF) return {};  // our literals stand for bytes
        value += static_cast<char>(code);
        break;
      }
      default: value += kind;
    }
  }
  return {};
}

// ---- the test's own session

class DesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    char folder[] = "/tmp/morvik-wallpaper.XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    T = folder;
    for (const char* sub : {"home", "config", "data", "xdg", "services", "bin", "desktop", "runtime"})
      std::filesystem::create_directories(T + "/" + sub);
    setenv("HOME", (T + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (T + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (T + "/data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (T + "/xdg").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (T + "/runtime").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("PATH", (T + "/bin:/usr/bin:/bin").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");

    // Every desktop service is one the bus could start: none may be started.
    WriteText(T + "/services/activate", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started-$1\"\n", true);
    for (const char* name : {"org.xfce.Xfconf", "org.kde.plasmashell", "org.pcmanfm.PCManFM"})
      WriteText(T + "/services/" + name + ".service",
                std::string("[D-BUS Service]\nName=") + name + "\nExec=" + T + "/services/activate " + name + "\n");
    // The stand-in pcmanfm-qt writes its arguments, each ended by a 0 byte.
    WriteText(T + "/bin/pcmanfm-qt",
              "#!/bin/sh\nfor a; do printf '%s\\0' \"$a\"; done >\"" + T + "/pcmanfm-qt.arguments\"\n", true);

    WriteText(T + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" + T + "</listen>\n"
              "<servicedir>" + T + "/services</servicedir>\n"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    Bus = std::make_unique<TChild>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                                            "--config-file=" + T + "/bus.conf"});
    std::string address = Bus->FirstLine();
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start (package dbus)";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  void TearDown() override {
    Services.clear();
    Bus.reset();
    std::filesystem::remove_all(T);
  }

  // A stand-in service started as `arguments`; waits until it owns its name.
  void StartService(const std::vector<std::string>& arguments) {
    Services.push_back(std::make_unique<TChild>(arguments));
    ASSERT_EQ(Services.back()->FirstLine(), "ready") << arguments[0];
  }

  std::vector<std::string> Started() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(T + "/services"))
      if (entry.path().filename().string().rfind("started-", 0) == 0) names.push_back(entry.path().filename());
    return names;
  }

  std::string T;
  std::unique_ptr<TChild> Bus;
  std::vector<std::unique_ptr<TChild>> Services;
};

TEST_F(DesktopTest, NoDesktopRunningStartsNoneAndSetsNothing) {
  SetWallpaper(T + "/data/backgrounds/MORVIK.bmp");
  EXPECT_EQ(Started(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(T + "/pcmanfm-qt.arguments"));
}

TEST_F(DesktopTest, BusThatNeverAnswersIsGivenUp) {
  // A socket that takes connections and never says a word.
  std::string path = T + "/silent";
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  SetWallpaper(T + "/data/backgrounds/MORVIK.bmp");
  close(silent);
}

TEST_F(DesktopTest, WithNoSessionBusTheDefaultSocketIsTheBus) {
  // No address set: the bus is the one at $XDG_RUNTIME_DIR/bus.
  std::string address = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string socket = address.substr(address.find('=') + 1, address.find(',') - address.find('=') - 1);
  std::filesystem::create_symlink(socket, T + "/runtime/bus");
  StartService({FAKE_DESKTOP_SERVICE, "--name=org.kde.plasmashell", "--record=" + T + "/script"});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  SetWallpaper(T + "/MORVIK.bmp");
  EXPECT_NE(ReadText(T + "/script").find("desktops()"), std::string::npos);
}

// ---- Xfce, with the real xfconfd

class XfceTest : public DesktopTest {
protected:
  void SetUp() override {
    DesktopTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(XFCONFD)) << XFCONFD << " is missing (package xfconf)";
    Xfconfd = std::make_unique<TChild>(std::vector<std::string>{XFCONFD});
    // Asked through the bus itself: a call to xfconfd before it owns its name
    // would have the bus start the service in its place.
    auto up = [] {
      return RunProgram({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                         "org.xfce.Xfconf"}) == "(true,)\n";
    };
    for (int i = 0; i < 100 && !up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(up()) << "xfconfd did not start";
    ASSERT_EQ(Started(), std::vector<std::string>{});
  }
  void TearDown() override {
    Xfconfd.reset();
    DesktopTest::TearDown();
  }
  void Create(const std::string& property, const std::string& value) {
    RunProgram({"xfconf-query", "-c", "xfce4-desktop", "-p", property, "-n", "-t", "string", "-s", value});
    ASSERT_EQ(Get(property), value);
  }
  std::string Get(const std::string& property) {
    std::string value = RunProgram({"xfconf-query", "-c", "xfce4-desktop", "-p", property});
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  std::unique_ptr<TChild> Xfconfd;
};

TEST_F(XfceTest, EveryBackdropImageNamesTheFileAndNothingElseChanges) {
  const char* const images[] = {
      "/backdrop/screen0/monitor0/workspace0/last-image",
      "/backdrop/screen0/monitor0/workspace1/last-image",
      "/backdrop/screen0/monitorVirtual-1/workspace0/last-image",
      "/backdrop/screen1/monitoreDP-1/workspace3/last-image",
  };
  const char* const others[] = {
      "/backdrop/screen0/monitor0/image-path",  // an older layout's key
      "/backdrop/screen0/monitor0/workspace0/last-image-x",
      "/backdrop/screen0/monitor0/workspace0/image-style",
      "/backdrop/screen0/monitor0/workspace0/last-image/deeper",
  };
  for (const char* image : images) Create(image, "/old/picture.png");
  for (const char* other : others) Create(other, "kept");
  std::string listed = RunProgram({"xfconf-query", "-c", "xfce4-desktop", "-l"});

  std::string path = T + "/data/背景 \"1\"/MORVIK.bmp";
  SetWallpaper(path);
  for (const char* image : images) EXPECT_EQ(Get(image), path) << image;
  for (const char* other : others) EXPECT_EQ(Get(other), "kept") << other;
  EXPECT_EQ(RunProgram({"xfconf-query", "-c", "xfce4-desktop", "-l"}), listed);  // none made
  EXPECT_EQ(Started(), std::vector<std::string>{});
}

TEST_F(XfceTest, NoBackdropYetMakesNone) {
  SetWallpaper(T + "/MORVIK.bmp");
  EXPECT_EQ(RunProgram({"xfconf-query", "-c", "xfce4-desktop", "-l"}), "");
}

TEST_F(XfceTest, StoppedDaemonIsGivenUp) {
  Create("/backdrop/screen0/monitor0/workspace0/last-image", "/old/picture.png");
  kill(Xfconfd->Pid, SIGSTOP);
  SetWallpaper(T + "/MORVIK.bmp");
  kill(Xfconfd->Pid, SIGCONT);
  EXPECT_EQ(Get("/backdrop/screen0/monitor0/workspace0/last-image"), "/old/picture.png");
}

// ---- KDE Plasma, through a stand-in shell

// The quoting itself, for text no file URI holds: every literal reads back as
// its text and is one literal on one line.
TEST(ScriptStringTest, EveryTextReadsBackExactly) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  const std::string texts[] = {"", "plain", "\"", "\\", "\\\"", "a\nb\rc", "\");print(\"subverted\");(\"",
                               "\u2028 \u2029", "日本語", "\xff\xfe", everyByte};
  for (const std::string& text : texts) {
    std::string literal = vcl::QuoteScriptString(text);
    std::size_t end;
    EXPECT_EQ(ParseScriptString(literal, 0, end), text) << literal;
    EXPECT_EQ(end, literal.size()) << literal;
    for (unsigned char c : literal) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << literal;  // plain ASCII, one line
  }
}

struct TNameCase {
  const char* Label;
  const char* Name;  // a folder name on the way to the file
};
void PrintTo(const TNameCase& test, std::ostream* out) { *out << test.Label; }

class PlasmaTest : public DesktopTest, public ::testing::WithParamInterface<TNameCase> {
protected:
  // The value of the literal the script writes as the image.
  std::string WrittenImage(const std::string& script) {
    const std::string call = "writeConfig(\"Image\", ";
    std::size_t at = script.find(call);
    EXPECT_NE(at, std::string::npos) << script;
    if (at == std::string::npos) return {};
    std::size_t end;
    std::string value = ParseScriptString(script, at + call.size(), end);
    EXPECT_NE(end, std::string::npos) << script;
    if (end != std::string::npos) {
      EXPECT_EQ(script.compare(end, 3, ");\n"), 0) << script;
    }
    return value;
  }
};

TEST_P(PlasmaTest, ScriptSetsEveryDesktopToTheFileWhateverItsName) {
  StartService({FAKE_DESKTOP_SERVICE, "--name=org.kde.plasmashell", "--record=" + T + "/script"});
  std::string path = T + "/" + GetParam().Name + "/MORVIK.bmp";
  SetWallpaper(path);
  std::string script = ReadText(T + "/script");
  EXPECT_NE(script.find("desktops()"), std::string::npos) << script;
  EXPECT_NE(script.find(".wallpaperPlugin = \"org.kde.image\";"), std::string::npos) << script;
  EXPECT_NE(script.find(".currentConfigGroup = [\"Wallpaper\", \"org.kde.image\", \"General\"];"), std::string::npos)
      << script;
  std::string url = WrittenImage(script);
  gchar* file = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  ASSERT_TRUE(file) << url;
  EXPECT_EQ(std::string(file), path);
  g_free(file);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlasmaTest,
    ::testing::Values(TNameCase{"Plain", "plain"}, TNameCase{"DoubleQuote", "double\"quote"},
                      TNameCase{"SingleQuote", "single'quote"}, TNameCase{"Backslashes", "back\\slash\\"},
                      TNameCase{"LineBreaks", "new\nline\r\n"},
                      TNameCase{"EndsTheLiteral", "\");print(\"subverted\");(\""},
                      TNameCase{"EndsSingleQuotes", "'+'x'+'"}, TNameCase{"Template", "${a}`b`"},
                      TNameCase{"Japanese", "日本語 スペース"}, TNameCase{"NotUtf8", "\x01\x7f\xff\xfe not UTF-8"}),
    [](const ::testing::TestParamInfo<TNameCase>& info) { return std::string(info.param.Label); });

TEST_F(DesktopTest, ShellThatNeverAnswersIsGivenUpAndTheNextDesktopStillSet) {
  StartService({FAKE_DESKTOP_SERVICE, "--name=org.kde.plasmashell", "--record=" + T + "/script", "--no-answer"});
  std::filesystem::create_symlink(FAKE_DESKTOP_SERVICE, T + "/desktop/pcmanfm-qt");
  StartService({T + "/desktop/pcmanfm-qt", "--desktop", "--name=org.pcmanfm.PCManFM"});
  SetWallpaper(T + "/MORVIK.bmp");
  EXPECT_TRUE(std::filesystem::exists(T + "/script"));
  EXPECT_TRUE(std::filesystem::exists(T + "/pcmanfm-qt.arguments"));
}

// ---- LXQt, through a stand-in pcmanfm-qt

struct TPcmanfmCase {
  const char* Label;
  std::vector<std::string> Running;  // the process owning pcmanfm-qt's bus name; empty: none
  bool Called;
};

void PrintTo(const TPcmanfmCase& test, std::ostream* out) { *out << test.Label; }

class LxqtTest : public DesktopTest, public ::testing::WithParamInterface<TPcmanfmCase> {};

TEST_P(LxqtTest, PcmanfmQtIsAskedOnlyWhereItRunsTheDesktop) {
  const TPcmanfmCase& test = GetParam();
  std::filesystem::create_symlink(FAKE_DESKTOP_SERVICE, T + "/desktop/pcmanfm-qt");
  std::filesystem::create_symlink(FAKE_DESKTOP_SERVICE, T + "/desktop/other-desktop");
  if (!test.Running.empty()) {
    std::vector<std::string> arguments{T + "/desktop/" + test.Running[0]};
    arguments.insert(arguments.end(), test.Running.begin() + 1, test.Running.end());
    arguments.push_back("--name=org.pcmanfm.PCManFM");
    StartService(arguments);
  }
  std::string path = T + "/-name \"with\" 'quotes'; $(touch " + T + "/subverted)\n/MORVIK.bmp";
  SetWallpaper(path);
  std::string recorded = ReadText(T + "/pcmanfm-qt.arguments");
  if (test.Called)
    EXPECT_EQ(recorded, std::string("--set-wallpaper\0", 16) + path + std::string(1, '\0'));
  else
    EXPECT_EQ(recorded, "");
  EXPECT_FALSE(std::filesystem::exists(T + "/subverted"));
  EXPECT_EQ(Started(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LxqtTest,
    ::testing::Values(TPcmanfmCase{"Desktop", {"pcmanfm-qt", "--desktop", "--profile=lxqt"}, true},
                      TPcmanfmCase{"FileManagerOnly", {"pcmanfm-qt", "--daemon-mode"}, false},
                      TPcmanfmCase{"OtherProgramWithItsName", {"other-desktop", "--desktop"}, false},
                      TPcmanfmCase{"NotRunning", {}, false}),
    [](const ::testing::TestParamInfo<TPcmanfmCase>& info) { return std::string(info.param.Label); });

}  // namespace
