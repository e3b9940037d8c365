// Programs and code run in a process of their own and measured: wall
// clock, processor time and peak memory, for benchmarks that set the
// project's programs beside others.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct TRun {
  double Seconds = 0;     // from fork to its end
  double UserSeconds = 0;    // of the child
  double SystemSeconds = 0;  // of the child: for cat, and for a scan's reading, the kernel's copying
  double CpuSeconds = 0;     // user + system
  long PeakBytes = 0;     // resident, of the child (wait4's ru_maxrss)
};

// Waits for the child `pid`, started at `start`, and measures it.
inline TRun Waited(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  TRun run;
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  run.UserSeconds = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  run.SystemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  run.CpuSeconds = run.UserSeconds + run.SystemSeconds;
  run.PeakBytes = usage.ru_maxrss * 1024;
  return run;
}

// Runs `child` in a process of its own and measures it.
template <class F>
TRun RunChild(F child) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  return Waited(pid, start);
}

// A program with its standard output to /dev/null, as `PROGRAM ARGS > /dev/null`;
// with `cores`, on the first that many cores this process may use, as
// `taskset -c 0,1` would for two.
inline TRun RunProgram(std::vector<std::string> words, unsigned cores = 0) {
  return RunChild([&] {
    if (cores > 0) {
      cpu_set_t allowed, chosen;
      CPU_ZERO(&chosen);
      if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(cores); ++cpu)
        if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &chosen), ++taken;
      if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) _exit(126);
    }
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  });
}

// The same, started by posix_spawn: the kernel copies none of this
// process's page tables, which fork does (for a benchmark that has made its
// inputs, some milliseconds a start: more than a small command's whole work).
inline TRun RunSpawned(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + words[0]);
  return Waited(pid, start);
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
