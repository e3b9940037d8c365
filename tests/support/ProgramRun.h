// Running one of the project's programs as a user would, for the tools'
// end-to-end tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testutil {

struct TRun {
  int Status = -1;  // exit status; -1 when it did not exit normally
  std::string Out;
  std::string Err;
};

// Runs `program` with `args` in `cwd`, standard output and error captured;
// with `fileSizeLimit`, writes beyond that many bytes fail (SIGXFSZ
// ignored, so write() returns EFBIG). A program still running after
// `seconds` is ended, and its run fails.
inline TRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       rlim_t fileSizeLimit = RLIM_INFINITY, unsigned seconds = 60) {
  TTempFolder capture;
  const std::string outPath = capture.Path("stdout"), errPath = capture.Path("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    if (fileSizeLimit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{fileSizeLimit, fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    alarm(seconds);  // survives exec
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  TRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  std::vector<std::uint8_t> out = ReadAll(outPath), err = ReadAll(errPath);
  run.Out.assign(out.begin(), out.end());
  run.Err.assign(err.begin(), err.end());
  return run;
}

}  // namespace testutil
