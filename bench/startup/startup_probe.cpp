// Times programs from exec until a picture's pixels are on screen, read back
// from the X server, with each program's CPU time until then and its peak
// memory. The programs take turns run by run, so a busy moment of the machine
// falls on all of them alike.
//
//   startup_probe RUNS PICTURE.bmp LABEL COMMAND... [-- LABEL COMMAND...]...
//
// A program has shown the picture when one of its viewable top-level windows
// holds the picture's top and bottom rows in its bottom-left corner (the
// picture fills the window below its menu bar); the whole picture is then
// compared once, and a window showing other pixels fails the run.
// Qt first: Xlib's macros (Status, None, Bool) break Qt's headers.
#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TProgram {
  std::string Label;
  std::vector<std::string> Command;
  std::vector<double> Milliseconds, CpuMilliseconds, PeakMegabytes;
};

struct TShown {
  Window Id = 0;
  int Width = 0, Height = 0;
};

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int IgnoreXError(Display*, XErrorEvent*) { return 0; }  // a window may go while it is read

// CPU time of every thread of the process so far.
double CpuMilliseconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
      double nanoseconds = 0;
      if (stat >> nanoseconds) total += nanoseconds / 1e6;
    }
    closedir(dir);
  }
  return total;
}

long WindowPid(Display* display, Window window) {
  static const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1 && format == 32)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// The viewable top-level window of the process, if it has one yet.
TShown FindWindow(Display* display, pid_t pid) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  TShown shown;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return shown;
  for (unsigned i = 0; i < count && !shown.Id; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (WindowPid(display, children[i]) == pid) shown = {children[i], attributes.width, attributes.height};
  }
  if (children) XFree(children);
  return shown;
}

// Pixels of the picture's rows [first, first + rows) that differ on screen.
long Differences(Display* display, const TShown& window, const QImage& picture, int first, int rows) {
  if (window.Width < picture.width() || window.Height < picture.height()) return -1;
  const int top = window.Height - picture.height() + first;
  XImage* image = XGetImage(display, window.Id, 0, top, picture.width(), rows, AllPlanes, ZPixmap);
  if (!image) return -1;
  long differences = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < picture.width(); ++x)
      if ((XGetPixel(image, x, y) & 0xFFFFFF) != (picture.pixel(x, first + y) & 0xFFFFFF)) ++differences;
  XDestroyImage(image);
  return differences;
}

// One run: exec until the picture is on screen.
bool RunOnce(Display* display, TProgram& program, const QImage& picture) {
  std::vector<char*> argv;
  for (std::string& word : program.Command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  bool shown = false;
  TShown window;
  while (Now() - start < 10000 && !shown) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "%s ended before it showed the picture\n", program.Label.c_str());
      return false;
    }
    if (!window.Id) window = FindWindow(display, pid);
    if (window.Id) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, window.Id, &attributes)) {
        window.Width = attributes.width;
        window.Height = attributes.height;
      }
      shown = Differences(display, window, picture, 0, 1) == 0 &&
              Differences(display, window, picture, picture.height() - 1, 1) == 0;
    }
    if (!shown) usleep(500);
  }
  const double end = Now();
  double cpu = CpuMilliseconds(pid);  // read while the process still runs: the time until shown
  long wrong = shown ? Differences(display, window, picture, 0, picture.height()) : -1;
  // Killed outright, so nothing it does on the way out adds to its peak.
  kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double peak = usage.ru_maxrss / 1024.0;  // kilobytes
  if (cpu == 0)  // no scheduler statistics in this kernel: the time until killed
    cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  if (!shown) {
    std::fprintf(stderr, "%s did not show the picture within 10 s\n", program.Label.c_str());
    return false;
  }
  if (wrong != 0) {
    std::fprintf(stderr, "%s shows %ld pixels that are not the picture's\n", program.Label.c_str(), wrong);
    return false;
  }
  program.Milliseconds.push_back(end - start);
  program.CpuMilliseconds.push_back(cpu);
  program.PeakMegabytes.push_back(peak);
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: startup_probe RUNS PICTURE.bmp LABEL COMMAND... [-- LABEL COMMAND...]...\n", stderr);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const QImage picture(QString::fromLocal8Bit(argv[2]));
  if (runs < 1 || picture.isNull()) {
    std::fprintf(stderr, "startup_probe: no runs, or no picture in %s\n", argv[2]);
    return 2;
  }
  std::vector<TProgram> programs(1);
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      programs.emplace_back();
    } else if (programs.back().Label.empty()) {
      programs.back().Label = argv[i];
    } else {
      programs.back().Command.push_back(argv[i]);
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("startup_probe: no X display\n", stderr);
    return 2;
  }
  XSetErrorHandler(IgnoreXError);
  for (int run = 0; run < runs; ++run)
    for (TProgram& program : programs)
      if (!RunOnce(display, program, picture)) return 1;

  std::printf("%d runs each, medians; picture %d x %d\n", runs, picture.width(), picture.height());
  std::printf("%-34s %12s %12s %14s\n", "program", "to pixels", "CPU", "peak RSS");
  for (const TProgram& p : programs)
    std::printf("%-34s %9.1f ms %9.1f ms %11.1f MB\n", p.Label.c_str(), Median(p.Milliseconds), Median(p.CpuMilliseconds),
                Median(p.PeakMegabytes));
  for (std::size_t i = 1; i < programs.size(); ++i)
    std::printf("%s / %s: %.2f x to pixels, %.2f x CPU\n", programs[0].Label.c_str(), programs[i].Label.c_str(),
                Median(programs[0].Milliseconds) / Median(programs[i].Milliseconds),
                Median(programs[0].CpuMilliseconds) / Median(programs[i].CpuMilliseconds));
  XCloseDisplay(display);
  return 0;
}
